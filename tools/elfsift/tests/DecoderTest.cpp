#include "ObjdumpListing.h"
#include "elfsift_decoder/R5900Decoder.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

using mipforge::Instruction;
using mipforge::InstructionId;
using mipforge::R5900Decoder;

namespace {

// The set flags of a record, in field order, as one text.
std::string flagsOf(const Instruction& i) {
    std::string out;
    const auto add = [&](bool set, const char* name) {
        if (set) {
            out += out.empty() ? "" : " ";
            out += name;
        }
    };
    add(i.isMMI, "isMMI");
    add(i.isVU, "isVU");
    add(i.isBranch, "isBranch");
    add(i.isJump, "isJump");
    add(i.isCall, "isCall");
    add(i.isReturn, "isReturn");
    add(i.hasDelaySlot, "hasDelaySlot");
    add(i.isMultimedia, "isMultimedia");
    add(i.isStore, "isStore");
    add(i.isLoad, "isLoad");
    add(i.vuWritesQ, "vuWritesQ");
    add(i.modifiesRegister, "modifiesRegister");
    add(i.modifiesFpr, "modifiesFpr");
    add(i.vuWritesFloat, "vuWritesFloat");
    add(i.vuWritesInteger, "vuWritesInteger");
    add(i.vuMovesToInteger, "vuMovesToInteger");
    add(i.writesMemory, "writesMemory");
    add(i.modifiesControl, "modifiesControl");
    return out;
}

struct FlagCase {
    const char* what;
    std::uint32_t word;
    const char* flags;
};

class DecoderFlags : public testing::TestWithParam<FlagCase> {};

TEST_P(DecoderFlags, SetExactlyTheExpectedFlags) {
    const FlagCase& c = GetParam();
    testing::internal::CaptureStderr();
    const Instruction insn = R5900Decoder().decodeInstruction(0x00100000, c.word, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(flagsOf(insn), c.flags) << c.what << " (" << insn.disassembly << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DecoderFlags,
    testing::Values(
        FlagCase{"jr ra", 0x03E00008, "isJump isReturn hasDelaySlot modifiesControl"},
        FlagCase{"jalr ra,t9", 0x0320F809,
                 "isJump isCall hasDelaySlot modifiesRegister modifiesControl"},
        FlagCase{"jalr zero,t9", 0x03200009, "isJump isCall hasDelaySlot modifiesControl"},
        FlagCase{"jal", 0x0C040000, "isJump isCall hasDelaySlot modifiesRegister modifiesControl"},
        FlagCase{"j", 0x08040000, "isJump hasDelaySlot modifiesControl"},
        FlagCase{"eret", 0x42000018, "isReturn modifiesControl"},
        FlagCase{"sq v0,16(sp)", 0x7FA20010, "isMultimedia isStore writesMemory"},
        FlagCase{"lq v0,16(sp)", 0x7BA20010, "isMultimedia isLoad modifiesRegister"},
        FlagCase{"vnop", 0x4A0002FF, "isVU isMultimedia"},
        FlagCase{"vmove.xyzw", 0x4BE1133C, "isVU isMultimedia vuWritesFloat"},
        FlagCase{"vadd.xyzw", 0x4BE31068, "isVU isMultimedia vuWritesFloat modifiesControl"},
        FlagCase{"viadd", 0x4A041830, "isVU isMultimedia vuWritesInteger modifiesControl"},
        FlagCase{"cop2 rs 0", 0x48000000, "isVU isMultimedia"},
        FlagCase{"qmfc2 v0", 0x48221800, "isVU isMultimedia modifiesRegister"},
        FlagCase{"qmtc2", 0x48A21800, "isVU isMultimedia vuWritesFloat"},
        FlagCase{"ctc2", 0x48C21800, "isVU isMultimedia modifiesControl"},
        FlagCase{"bc2t", 0x49010001, "isVU isBranch hasDelaySlot isMultimedia modifiesControl"},
        FlagCase{"vdiv", 0x4A820BBC, "isVU isMultimedia vuWritesQ vuWritesFloat modifiesControl"},
        FlagCase{"vilwr.x", 0x4B0323FE, "isVU isMultimedia isLoad vuWritesInteger modifiesControl"},
        FlagCase{"viswr.x", 0x4B0323FF, "isVU isMultimedia isStore writesMemory modifiesControl"},
        FlagCase{"vmtir", 0x4A0313FC, "isVU isMultimedia vuMovesToInteger modifiesControl"},
        FlagCase{"vmfir", 0x4BE323FD, "isVU isMultimedia vuWritesFloat modifiesControl"},
        FlagCase{"vclipw", 0x4BC321FF, "isVU isMultimedia modifiesControl"},
        FlagCase{"lqc2", 0xD8810000, "isVU isMultimedia isLoad vuWritesFloat"},
        FlagCase{"sqc2", 0xF8810000, "isVU isMultimedia isStore writesMemory"},
        FlagCase{"swc2 (no EE instruction)", 0xE8810000, "isVU isMultimedia writesMemory"},
        FlagCase{"ll (no EE instruction)", 0xC0430004, "isLoad modifiesRegister modifiesControl"},
        FlagCase{"sc (no EE instruction)", 0xE0430004, "isStore modifiesRegister modifiesControl"},
        FlagCase{"pmfhl.lw a1", 0x70002830, "isMMI isMultimedia modifiesRegister"},
        FlagCase{"mult v0,v1,a0", 0x00641018, "modifiesRegister modifiesControl"},
        FlagCase{"mult zero,v1,a0", 0x00640018, "modifiesControl"},
        FlagCase{"madd", 0x70641000, "isMMI isMultimedia modifiesRegister modifiesControl"},
        FlagCase{"mfhi1 v1", 0x70001810, "isMMI isMultimedia modifiesRegister"},
        FlagCase{"mthi1 v0", 0x70400011, "isMMI isMultimedia modifiesControl"},
        FlagCase{"pmthi v1", 0x70600229, "isMMI isMultimedia modifiesControl"},
        FlagCase{"pmultw", 0x70432309, "isMMI isMultimedia modifiesRegister modifiesControl"},
        FlagCase{"paddw", 0x70641008, "isMMI isMultimedia modifiesRegister"},
        FlagCase{"bltzal", 0x04500010,
                 "isBranch isCall hasDelaySlot modifiesRegister modifiesControl"},
        FlagCase{"beq", 0x10430004, "isBranch hasDelaySlot modifiesControl"},
        FlagCase{"bc1t", 0x45010004, "isBranch hasDelaySlot modifiesControl"},
        FlagCase{"teq", 0x00430034, "modifiesControl"},
        FlagCase{"teqi", 0x044C0010, "modifiesControl"},
        FlagCase{"syscall", 0x0000000C, "modifiesControl"},
        FlagCase{"mthi", 0x00600011, "modifiesControl"},
        FlagCase{"mfhi v0", 0x00001010, "modifiesRegister"},
        FlagCase{"div", 0x0064001A, "modifiesControl"},
        FlagCase{"addiu v1,zero,-1", 0x2403FFFF, "modifiesRegister"},
        FlagCase{"addiu zero,zero,1", 0x24000001, ""}, FlagCase{"addu zero,v1,a0", 0x00640021, ""},
        FlagCase{"sw", 0xAC620004, "isStore writesMemory"},
        FlagCase{"lw", 0x8C620004, "isLoad modifiesRegister"},
        FlagCase{"lwc1", 0xC483000C, "isLoad modifiesFpr"},
        FlagCase{"mtc1", 0x44821000, "modifiesFpr"},
        FlagCase{"mfc1", 0x44021000, "modifiesRegister"},
        FlagCase{"madd.s", 0x4603105C, "modifiesFpr"}, FlagCase{"madda.s", 0x4604101E, ""},
        FlagCase{"mfc0", 0x40036000, "modifiesRegister"}, FlagCase{"mtc0", 0x40836000, ""},
        FlagCase{"sll v0,v1,4", 0x00031100, "modifiesRegister"}, FlagCase{"nop", 0x00000000, ""}));

TEST(Decoder, SplitsTheFields) {
    const Instruction i = R5900Decoder().decodeInstruction(0x00200040, 0x8FBFFFF0, false);
    EXPECT_EQ(i.address, 0x00200040u);
    EXPECT_EQ(i.raw, 0x8FBFFFF0u);
    EXPECT_EQ(i.opcode, 35u);
    EXPECT_EQ(i.rs, 29u);
    EXPECT_EQ(i.rt, 31u);
    EXPECT_EQ(i.rd, 31u);
    EXPECT_EQ(i.sa, 31u);
    EXPECT_EQ(i.function, 0x30u);
    EXPECT_EQ(i.immediate, 0xFFF0u);
    EXPECT_EQ(i.simmediate, -16);
    EXPECT_EQ(i.target, 0x03BFFFF0u);
    EXPECT_EQ(i.id, InstructionId::LW);
    EXPECT_TRUE(i.disassembly.empty());
    EXPECT_EQ(R5900Decoder().decodeInstruction(0x00200040, 0x8FBFFFF0, true).disassembly,
              "lw ra,-16(sp)");
}

TEST(Decoder, TargetsOfBranchesAndJumps) {
    const R5900Decoder d;
    const Instruction back = d.decodeInstruction(0x00100010, 0x1000FFFB, true); // b -5 words
    EXPECT_EQ(mipforge::branchTarget(back), 0x00100000u);
    EXPECT_EQ(back.disassembly, "beq zero,zero,0x100000");
    const Instruction jal = d.decodeInstruction(0x1FFFFFFC, 0x0C000010, true);
    EXPECT_EQ(mipforge::jumpTarget(jal), 0x20000040u); // the delay slot's region
    EXPECT_TRUE(mipforge::isLikelyBranch(d.decodeInstruction(0, 0x50430004, false).id));
    EXPECT_FALSE(mipforge::isLikelyBranch(d.decodeInstruction(0, 0x10430004, false).id));
}

TEST(Decoder, VuFieldsAndMmiSubFunctions) {
    const R5900Decoder d;
    const Instruction vdiv = d.decodeInstruction(0, 0x4A820BBC, true); // vdiv $Q,$vf1x,$vf2y
    EXPECT_EQ(vdiv.id, InstructionId::VDIV);
    EXPECT_EQ(vdiv.vuFsf, 0);
    EXPECT_EQ(vdiv.vuFtf, 1);
    const Instruction vsqrt = d.decodeInstruction(0, 0x4BA203BD, true); // vsqrt $Q,$vf2w
    EXPECT_EQ(vsqrt.vuFtf, 3);
    EXPECT_EQ(vsqrt.vuFsf, 0);
    const Instruction vadd = d.decodeInstruction(0, 0x4B031068, true); // vadd.x
    EXPECT_EQ(vadd.vuDest, 8);
    EXPECT_EQ(vadd.vuFsf, 0);
    EXPECT_EQ(d.decodeInstruction(0, 0x00000000, false).vuDest, 15);
    const Instruction pmaxh = d.decodeInstruction(0, 0x704321C8, false);
    EXPECT_EQ(pmaxh.mmiType, 0);
    EXPECT_EQ(pmaxh.mmiFunction, 7);
    const Instruction pcpyud = d.decodeInstruction(0, 0x704323A9, false);
    EXPECT_EQ(pcpyud.mmiType, 3);
    EXPECT_EQ(pcpyud.mmiFunction, 14);
    EXPECT_EQ(d.decodeInstruction(0, 0x70002830, false).pmfhlVariant, 0);   // pmfhl.lw
    EXPECT_EQ(d.decodeInstruction(0, 0x70002930, false).pmfhlVariant, 4);   // pmfhl.sh
    EXPECT_EQ(d.decodeInstruction(0, 0x700029F0, false).pmfhlVariant, 255); // sa 7
    EXPECT_EQ(d.decodeInstruction(0, 0x00641021, false).pmfhlVariant, 0);   // addu
    EXPECT_EQ(d.decodeInstruction(0, 0x700029F0, false).id, InstructionId::Invalid);
}

TEST(Decoder, ReportsUnknownMmiFunctions) {
    const R5900Decoder d;
    for (const auto& [function, text] :
         std::map<std::uint32_t, std::string>{{5, "5"}, {0x2F, "2f"}}) {
        testing::internal::CaptureStderr();
        const Instruction insn = d.decodeInstruction(0, 0x70000000 | function, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown MMI function: " + text + "\n");
        EXPECT_TRUE(insn.isMMI);
        EXPECT_EQ(insn.id, InstructionId::Invalid);
    }
}

// The decoder must agree with binutils' R5900 disassembler on every word the
// assembler produced from a list of all EE instructions.
std::string mnemonicAsDecoded(const Instruction& insn) {
    if (insn.raw == 0) {
        return "sll";
    }
    return insn.disassembly.substr(0, insn.disassembly.find(' '));
}

std::string mnemonicAsBinutils(const std::string& mnemonic) {
    // binutils names the COP0 debug and performance registers' moves and the
    // truncating conversion on its own.
    static const std::set<std::string> cop0Reads = {"mfps",  "mfpc",   "mfbpc", "mfiab", "mfiabm",
                                                    "mfdab", "mfdabm", "mfdvb", "mfdvbm"};
    static const std::set<std::string> cop0Writes = {"mtps",  "mtpc",   "mtbpc", "mtiab", "mtiabm",
                                                     "mtdab", "mtdabm", "mtdvb", "mtdvbm"};
    if (cop0Reads.count(mnemonic)) {
        return "mfc0";
    }
    if (cop0Writes.count(mnemonic)) {
        return "mtc0";
    }
    // Pseudo-instructions binutils prints even without aliases.
    static const std::map<std::string, std::string> pseudo = {
        {"trunc.w.s", "cvt.w.s"}, {"dli", "ori"},   {"neg", "sub"},
        {"negu", "subu"},         {"dneg", "dsub"}, {"dnegu", "dsubu"}};
    const auto it = pseudo.find(mnemonic);
    return it == pseudo.end() ? mnemonic : it->second;
}

// Compiled code, the 64-bit EABI build included, holds only words the decoder
// knows, named as binutils names them.
TEST(DecoderOracle, AgreesWithBinutilsOnCompiledPrograms) {
    const R5900Decoder d;
    for (const char* name : {"program_O0.elf", "program_O2.elf", "program_eabi.elf"}) {
        const auto listing =
            elfsift_test::readObjdumpListing(std::string(ELFSIFT_FIXTURE_DIR "/") + name + ".lst");
        ASSERT_GT(listing.size(), 100u) << name;
        std::set<InstructionId> seen;
        for (const auto& line : listing) {
            const Instruction insn = d.decodeInstruction(line.address, line.word, true);
            seen.insert(insn.id);
            EXPECT_NE(insn.id, InstructionId::Invalid) << name << " " << std::hex << line.word;
            EXPECT_EQ(mnemonicAsDecoded(insn), mnemonicAsBinutils(line.mnemonic))
                << name << " " << std::hex << line.word << ": " << insn.disassembly;
        }
        if (std::string(name) == "program_eabi.elf") {
            EXPECT_TRUE(seen.count(InstructionId::DSLL) || seen.count(InstructionId::DSLL32));
            EXPECT_TRUE(seen.count(InstructionId::DADDU));
        }
    }
}

TEST(DecoderOracle, AgreesWithBinutilsOnAssembledInstructions) {
    const auto listing = elfsift_test::readObjdumpListing(ELFSIFT_FIXTURE_DIR "/r5900_insns.lst");
    ASSERT_GT(listing.size(), 390u);
    const R5900Decoder d;
    std::set<InstructionId> seen;
    for (const auto& line : listing) {
        const Instruction insn = d.decodeInstruction(line.address, line.word, true);
        EXPECT_NE(insn.id, InstructionId::Invalid) << std::hex << line.word << " " << line.mnemonic;
        EXPECT_EQ(mnemonicAsDecoded(insn), mnemonicAsBinutils(line.mnemonic))
            << std::hex << line.word << ": " << insn.disassembly << " vs " << line.mnemonic << " "
            << line.operands;
        seen.insert(insn.id);
    }
    // Every instruction the decoder knows is in the list.
    for (auto id = static_cast<std::uint16_t>(InstructionId::Invalid) + 1;
         id < static_cast<std::uint16_t>(InstructionId::Count); ++id) {
        EXPECT_TRUE(seen.count(static_cast<InstructionId>(id)))
            << "not covered: " << mipforge::mnemonicOf(static_cast<InstructionId>(id));
    }
}

// On random words binutils' R5900 disassembler is the oracle for every word it
// names as an EE instruction. binutils also knows a few MIPS instructions the
// EE lacks, and prints generic coprocessor operations; those are left out.
TEST(DecoderOracle, AgreesWithBinutilsOnRandomWords) {
    const auto listing = elfsift_test::readObjdumpListing(ELFSIFT_FIXTURE_DIR "/random_words.lst");
    ASSERT_GT(listing.size(), 100000u);
    static const std::set<std::string> notEe = {
        ".word", "c0", "c1", "c2", "c3", "jalx", "wait", "round.w.s", "floor.w.s", "ceil.w.s"};
    // The FPU formats the EE lacks: double and long.
    const auto otherFormat = [](const std::string& m) {
        const auto endsWith = [&](const char* tail) {
            return m.size() > 2 && m.compare(m.size() - 2, 2, tail) == 0;
        };
        return endsWith(".d") || endsWith(".l") || m.find(".d.") != std::string::npos ||
               m.find(".l.") != std::string::npos;
    };
    const R5900Decoder d;
    testing::internal::CaptureStderr();
    std::size_t compared = 0;
    std::map<std::pair<std::string, std::string>, std::string> mismatches;
    for (const auto& line : listing) {
        const Instruction insn = d.decodeInstruction(line.address, line.word, true);
        if (notEe.count(line.mnemonic) || otherFormat(line.mnemonic)) {
            continue;
        }
        ++compared;
        const std::string ours = mnemonicAsDecoded(insn);
        const std::string theirs = mnemonicAsBinutils(line.mnemonic);
        if (ours != theirs) {
            std::ostringstream example;
            example << std::hex << line.word << ": " << insn.disassembly << " vs " << line.mnemonic
                    << " " << line.operands;
            mismatches.emplace(std::make_pair(ours, theirs), example.str());
        }
    }
    testing::internal::GetCapturedStderr();
    for (const auto& [pair, example] : mismatches) {
        ADD_FAILURE() << example;
    }
    EXPECT_GT(compared, 50000u);
}

TEST(Decoder, NeverFailsOnAnyWord) {
    const R5900Decoder d;
    std::mt19937 rng(20240501);
    testing::internal::CaptureStderr();
    for (int n = 0; n < 300000; ++n) {
        const std::uint32_t word = rng();
        const Instruction insn = d.decodeInstruction(rng(), word, true);
        ASSERT_FALSE(insn.disassembly.empty());
        ASSERT_EQ(insn.raw, word);
        // A delay slot belongs to branches and jumps, and to nothing else.
        ASSERT_EQ(insn.hasDelaySlot, insn.isBranch || insn.isJump) << std::hex << word;
        ASSERT_EQ(insn.isMultimedia && !insn.isMMI && !insn.isVU,
                  insn.opcode == 30 || insn.opcode == 31);
    }
    testing::internal::GetCapturedStderr();
}

} // namespace
