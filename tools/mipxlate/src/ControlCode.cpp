#include "FunctionWriter.h"

namespace mipxlate::xlate {

void FunctionWriter::emitPlain(std::string& c, const Instruction& in, TranslatedFunction& out) {
    const std::optional<std::string> code = bodyCode(in);
    if (!code) {
        ++out.unhandled;
        c += format("    // ERROR: %s (0x%08X) at 0x%08X is not translated\n",
                    mipforge::mnemonicOf(in.id), in.raw, in.address);
        c += "    " + raise(in.address, 10) + "\n";
        return;
    }
    if (!code->empty())
        c += "    " + *code + "\n";
}

// The delay slot as code inside a branch; a control instruction there
// cannot be translated.
std::string FunctionWriter::slotCode(const Instruction* slot, TranslatedFunction& out) {
    if (slot == nullptr)
        return {};
    const bool valid = slot == &slotWord_ ? slotValid_ : true;
    if (!valid || isControl(*slot)) {
        ++out.unhandled;
        return format("/* ERROR: delay slot 0x%08X at 0x%08X is not translated */ %s", slot->raw,
                      slot->address, raise(slot->address, 10).c_str());
    }
    const std::optional<std::string> code = bodyCode(*slot);
    if (!code) {
        ++out.unhandled;
        return format("/* ERROR: %s (0x%08X) at 0x%08X is not translated */ %s",
                      mipforge::mnemonicOf(slot->id), slot->raw, slot->address,
                      raise(slot->address, 10).c_str());
    }
    // Code that may raise an exception learns that it is a delay slot.
    if (code->find("(g, ") != std::string::npos)
        return format("{ const MxGuest g{rdram, ctx, runtime, ps2HostApi, 0x%08Xu}; %s }",
                      slot->address - 4, code->c_str());
    return *code;
}

// A loop of one block whose code calls nothing (no service, no memory
// access): its passes may be counted in locals and charged in one step,
// since nothing can look at the clock while it runs.
bool FunctionWriter::plainLoop(uint32_t target, uint32_t source) const {
    if (source + 4 >= row_.end)
        return false;
    // The loop's code is only looked at here, not written.
    struct Pause {
        bool was = registerUse != nullptr && registerUse->paused;
        Pause() {
            if (registerUse != nullptr)
                registerUse->paused = true;
        }
        ~Pause() {
            if (registerUse != nullptr)
                registerUse->paused = was;
        }
    } pause;
    for (size_t i = 0; i < insns_.size(); ++i) {
        const Instruction& in = insns_[i];
        if (in.address < target || in.address > source + 4 || in.address == source)
            continue;
        if (!valid_[i] || isControl(in))
            return false;
        const std::optional<std::string> code = plainCode(in);
        if (!code)
            return false;
        for (const char* word : {"g.", "(g,", "(g)", "runtime", "rdram"})
            if (code->find(word) != std::string::npos)
                return false;
    }
    return true;
}

// The reload after a call or a system call, under a label of its own
// that the entry switch takes for the thread's return there (a loop
// head keeps its own label, as the counted passes come back through the
// switch with the registers in the locals alone): every
// register the rest reads comes from the context on both ways, so the
// values that the function's entry loaded never reach past a call.
std::string FunctionWriter::backFill(uint32_t resume) {
    if (resume >= segments_[segment_].stop)
        return "    MX_FILL;\n";
    backs_.insert(resume);
    return format("mx_back_%08X:\n    MX_FILL;\n", resume);
}

// Going to a guest address: a goto inside the function (with the loop
// tick on a backward edge), else out through the branch service.
std::string FunctionWriter::goTo(uint32_t target, uint32_t source, bool plainEdge) {
    if (labels_.count(target) && inside(target) && !inSegment(target)) {
        // Into another part of the function, with what changed written
        // back; a way back is a loop edge and ticks like one.
        const std::string on = goOn(segmentOf(target), target);
        if (target > source)
            return "MX_SPILL; " + on;
        return format("MX_SPILL; if (!ps2LoopPass(ps2LoopClockOf(runtime))) { "
                      "mxShowContext(ctx); if (g.api->loopTick(runtime, 32u)) { ctx->pc = "
                      "0x%08Xu; return; } } %s",
                      target, on.c_str());
    }
    if (labels_.count(target) && inside(target)) {
        if (target <= source) {
            loopHeads_.insert(target);
            const std::string slow = format("entry = mxOpaque(0x%08Xu); MX_TICK;", target);
            if (plainEdge && plainLoop(target, source)) {
                plainLoops_ = true;
                return format("if (mxLoopLeft != 0) { --mxLoopLeft; goto L_%08X; } "
                              "ps2SettlePasses(mxClock, mxLoopGrant, mxLoopLeft); if "
                              "(ps2GrantPasses(mxClock, mxLoopGrant, mxLoopLeft)) { entry = "
                              "mxOpaque(0x%08Xu); goto mx_resume; } %s",
                              target, target, slow.c_str());
            }
            return format("if (ps2LoopPass(mxClock)) goto L_%08X; %s", target, slow.c_str());
        }
        return format("goto L_%08X;", target);
    }
    return format("MX_SPILL; g.api->branch(runtime, rdram, ctx, 0x%08Xu, 0x%08Xu, 0u, "
                  "PS2_BRANCH_DIRECT_JUMP, nullptr); return;",
                  target, source);
}

void FunctionWriter::emitControl(std::string& c, const Instruction& in, const Instruction* slot,
                                 TranslatedFunction& out) {
    const uint32_t a = in.address;
    const std::string delay = slotCode(slot, out);
    switch (in.id) {
    case Id::SYSCALL:
        c += format("    ctx->pc = 0x%08Xu; MX_SPILL; g.api->syscall(runtime, rdram, ctx, "
                    "0x%Xu); if (ctx->pc != 0x%08Xu) return;\n",
                    a + 4, (in.raw >> 6) & 0xFFFFFu, a + 4);
        c += backFill(a + 4);
        return;
    case Id::BREAK:
        c += format("    ctx->pc = 0x%08Xu; MX_SPILL; g.api->breakpoint(runtime, rdram, ctx); "
                    "return;\n",
                    a);
        return;
    case Id::ERET:
        c += format("    { ctx->cop0Status &= ~2u; MX_SPILL; g.api->branch(runtime, rdram, ctx, "
                    "ctx->cop0Epc, 0x%08Xu, 0u, PS2_BRANCH_RETURN, \"eret\"); return; }\n",
                    a);
        return;
    case Id::J:
        c += format("    { %s %s }\n", delay.c_str(),
                    goTo(mipforge::jumpTarget(in), a, true).c_str());
        return;
    case Id::JAL:
        c += format("    { %s %s MX_SPILL; if "
                    "(!ps2CallGuest(g.api, runtime, rdram, ctx, 0x%08Xu, 0x%08Xu, "
                    "0x%08Xu, PS2_BRANCH_DIRECT_CALL)) return; }\n",
                    set32(31, hex(a + 8)).c_str(), delay.c_str(), mipforge::jumpTarget(in), a,
                    a + 8);
        c += backFill(a + 8);
        return;
    case Id::JR: {
        c += format("    { const uint32_t t = %s; %s ", u32(in.rs).c_str(), delay.c_str());
        if (in.rs == 31) {
            c += format("MX_SPILL; ps2ReturnTo(g.api, runtime, rdram, ctx, t, 0x%08Xu, "
                        "PS2_BRANCH_RETURN); return; }\n",
                        a);
            return;
        }
        if (!switchTargets_.empty()) {
            c += "switch (t) { ";
            // A way back through the jump is a loop edge like any other:
            // it ticks, or a computed-goto loop would never yield.
            for (uint32_t t : switchTargets_)
                c += format("case 0x%08Xu: %s ", t, goTo(t, a).c_str());
            c += "default: break; } ";
        }
        c += format("MX_SPILL; g.api->branch(runtime, rdram, ctx, t, 0x%08Xu, 0u, "
                    "PS2_BRANCH_INDIRECT_JUMP, nullptr); return; }\n",
                    a);
        return;
    }
    case Id::JALR: {
        c += format("    { const uint32_t t = %s; ", u32(in.rs).c_str());
        if (in.rd != 0)
            c += set32(in.rd, hex(a + 8)) + " ";
        c += format("%s MX_SPILL; if (!g.api->branch(runtime, rdram, ctx, t, 0x%08Xu, "
                    "0x%08Xu, PS2_BRANCH_INDIRECT_CALL, nullptr)) return; }\n",
                    delay.c_str(), a, a + 8);
        c += backFill(a + 8);
        return;
    }
    default:
        break;
    }
    const std::optional<std::string> condition = branchCondition(in);
    if (!condition) {
        ++out.unhandled;
        c += format("    // ERROR: %s (0x%08X) at 0x%08X is not translated\n",
                    mipforge::mnemonicOf(in.id), in.raw, a);
        c += "    " + raise(a, 10) + "\n";
        return;
    }
    const uint32_t target = mipforge::branchTarget(in);
    std::string taken;
    // A link branch to a later label of the function is no call: it
    // goes on there with ra set (the "where am I" idiom).
    const bool localLink =
        branchLinks(in.id) && target > a && inside(target) && labels_.count(target);
    if (branchLinks(in.id) && !localLink)
        taken = format("MX_SPILL; if (!ps2CallGuest(g.api, runtime, rdram, ctx, 0x%08Xu, "
                       "0x%08Xu, 0x%08Xu, PS2_BRANCH_DIRECT_CALL)) return; MX_FILL;",
                       target, a, a + 8);
    else
        taken = goTo(target, a, !branchLinks(in.id));
    std::string link;
    if (branchLinks(in.id))
        link = set32(31, hex(a + 8)) + " ";
    if (isLikely(in.id))
        c += format("    { const bool c = %s; %sif (c) { %s %s } }\n", condition->c_str(),
                    link.c_str(), delay.c_str(), taken.c_str());
    else
        c += format("    { const bool c = %s; %s%s if (c) { %s } }\n", condition->c_str(),
                    link.c_str(), delay.c_str(), taken.c_str());
    // Leaving a counted loop charges its passes.
    if (taken.find("mxLoopLeft") != std::string::npos)
        c += "    ps2SettlePasses(mxClock, mxLoopGrant, mxLoopLeft);\n";
}

// The tail call that goes on at target in another part of the function: a
// call that takes no stack, so that a loop through several parts runs as
// long as in one.
std::string FunctionWriter::goOn(size_t segment, uint32_t target) const {
    return format("[[clang::musttail]] return %s(rdram, ctx, runtime, 0x%08Xu);",
                  segments_[segment].symbol.c_str(), target);
}

} // namespace mipxlate::xlate
