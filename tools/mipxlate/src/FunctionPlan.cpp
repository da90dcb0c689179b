#include "FunctionWriter.h"

namespace mipxlate::xlate {

Instruction FunctionWriter::decodeAt(uint32_t address, bool& valid) const {
    const std::optional<uint32_t> word = words_(address);
    Instruction in = decoder_.decodeInstruction(address, word.value_or(0), false);
    valid = word.has_value() && in.id != InstructionId::Invalid;
    if (!word.has_value())
        in.raw = 0;
    return in;
}

void FunctionWriter::decodeAll() {
    for (uint32_t a = row_.start; a < row_.end && a >= row_.start; a += 4) {
        bool valid = false;
        insns_.push_back(decodeAt(a, valid));
        valid_.push_back(valid);
        if (a > 0xFFFFFFFBu)
            break;
    }
}

// Jumps and branches inside the function become gotos; backward ones
// and resume points after calls and system calls are also entries, so
// the dispatcher can continue there.
void FunctionWriter::planLabels() {
    // A function row that starts inside this one is served by it.
    for (auto it = set_.functionStarts.upper_bound(row_.start);
         it != set_.functionStarts.end() && *it < row_.end; ++it)
        if (inside(*it)) {
            labels_.insert(*it);
            entries_.insert(*it);
        }
    planIndirectTargets();
    for (size_t i = 0; i < insns_.size(); ++i) {
        const Instruction& in = insns_[i];
        if (!valid_[i])
            continue;
        if (in.isBranch || in.id == Id::J) {
            const uint32_t t = in.isBranch ? mipforge::branchTarget(in) : mipforge::jumpTarget(in);
            if (inside(t) && !(in.id == Id::J && set_.functionStarts.count(t) && t != row_.start)) {
                labels_.insert(t);
                if (t <= in.address)
                    entries_.insert(t);
            }
            if (in.isBranch && (in.isCall || branchLinks(in.id)))
                addResume(in.address + 8);
        }
        if (in.id == Id::JAL || in.id == Id::JALR)
            addResume(in.address + 8);
        if (in.id == Id::SYSCALL)
            addResume(in.address + 4);
        if (in.id == Id::JR && in.rs != 31)
            for (uint32_t t : set_.jumpTableTargets)
                if (inside(t)) {
                    labels_.insert(t);
                    entries_.insert(t);
                    switchTargets_.insert(t);
                }
    }
}

// The targets of indirect jumps that no jump table describes: the
// addresses inside the function that anything refers to. A switch whose
// table the analyzer did not find and every computed goto jump to one
// of them; each becomes an entry, so the jump finds its target.
void FunctionWriter::planIndirectTargets() {
    bool indirect = false;
    std::map<unsigned, std::set<uint32_t>> highs; // LUI values by register
    for (size_t i = 0; i < insns_.size(); ++i) {
        if (!valid_[i])
            continue;
        const Instruction& in = insns_[i];
        indirect = indirect || (in.id == Id::JR && in.rs != 31);
        if (in.id == Id::LUI && in.rt != 0)
            highs[in.rt].insert(in.immediate << 16);
    }
    if (!indirect)
        return;
    std::set<uint32_t> targets;
    for (auto it = set_.codeAddressesInData.lower_bound(row_.start);
         it != set_.codeAddressesInData.end() && *it < row_.end; ++it)
        targets.insert(*it);
    for (size_t i = 0; i < insns_.size(); ++i) {
        const Instruction& in = insns_[i];
        const auto high = highs.find(in.rs);
        if (!valid_[i] || high == highs.end())
            continue;
        for (uint32_t h : high->second) {
            if (in.id == Id::ADDIU || in.id == Id::DADDIU)
                targets.insert(h + static_cast<uint32_t>(in.simmediate));
            else if (in.id == Id::ORI)
                targets.insert(h | (in.immediate & 0xFFFFu));
        }
    }
    for (uint32_t t : targets)
        if (inside(t)) {
            labels_.insert(t);
            entries_.insert(t);
            switchTargets_.insert(t);
        }
}

void FunctionWriter::addResume(uint32_t a) {
    if (a >= row_.start && a <= row_.end) {
        labels_.insert(a);
        if (a < row_.end)
            entries_.insert(a);
    }
}

} // namespace mipxlate::xlate
