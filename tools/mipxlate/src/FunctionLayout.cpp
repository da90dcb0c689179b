#include "FunctionWriter.h"

namespace mipxlate::xlate {

TranslatedFunction FunctionWriter::run() {
    decodeAll();
    planLabels();
    planSegments();
    TranslatedFunction out;
    out.entries.push_back(row_.start);
    for (uint32_t e : entries_)
        if (e != row_.start)
            out.entries.push_back(e);

    std::string& c = out.code;
    const std::string title =
        format("// %s [0x%08X, 0x%08X)\n", printable(row_.name).c_str(), row_.start, row_.end);
    c += title;
    // A large function is written as several host functions, each with
    // locals of its own, so that the compiler's work grows with the guest
    // code and not faster; they go on in one another with the registers in
    // the context. They have external linkage, so that each may lie in a
    // source (and a compile job) of its own.
    const bool split = segments_.size() > 1;
    std::string declarations;
    if (split)
        for (const Segment& s : segments_)
            declarations += format("void %s(uint8_t* rdram, R5900Context* __restrict ctx, "
                                   "PS2Runtime* runtime, uint32_t entry);\n",
                                   s.symbol.c_str());
    c += declarations;
    std::vector<std::string> bodies;
    for (segment_ = 0; segment_ < segments_.size(); ++segment_) {
        const size_t from = c.size();
        writeSegment(out);
        bodies.push_back(c.substr(from));
    }
    std::vector<std::string> wrappers(segments_.size());
    for (uint32_t e : out.entries)
        wrappers[segmentOf(e)] += format(
            "void %s(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) { "
            "%s(rdram, ctx, runtime, 0x%08Xu); }\n",
            entrySymbol(set_.symbolPrefix, e).c_str(), segments_[segmentOf(e)].symbol.c_str(), e);
    for (const std::string& w : wrappers)
        c += w;
    if (!split) {
        out.parts.push_back({c, out.instructions});
        return out;
    }
    for (size_t s = 0; s < segments_.size(); ++s)
        out.parts.push_back({title + declarations + bodies[s] + wrappers[s],
                             static_cast<uint32_t>(segments_[s].end - segments_[s].begin)});
    return out;
}

void FunctionWriter::writeSegment(TranslatedFunction& out) {
    const Segment& segment = segments_[segment_];
    RegisterUse use;
    registerUse = &use;
    struct Reset {
        ~Reset() { registerUse = nullptr; }
    } reset;
    leaves_.clear();
    ticks_.clear();
    backs_.clear();
    loopHeads_.clear();
    plainLoops_ = false;
    std::string& c = out.code;
    // The body first, node by node (an instruction, a control transfer
    // with its delay slot, a delay slot entered by a branch of its own,
    // and the end): its loop edges name the labels the loop tick's slow
    // path comes back to, and what each node reads and writes decides
    // what its write-backs and reloads move.
    const size_t n = insns_.size(), first = segment.begin, last = segment.end;
    if (nodes_.size() != n + 1)
        nodes_.assign(n + 1, Node{});
    else
        std::fill(nodes_.begin() + first, nodes_.begin() + last + 1, Node{});
    std::vector<std::pair<size_t, std::string>> pieces; // node (n + 1: none) and text
    std::string text;
    auto begin = [&] {
        use.reads = 0;
        use.writes = 0;
    };
    auto finish = [&](size_t node) {
        nodes_[node].reads |= use.reads;
        nodes_[node].writes |= use.writes;
        nodes_[node].spills = nodes_[node].spills || text.find("MX_SPILL") != std::string::npos ||
                              text.find("MX_LEAVE") != std::string::npos ||
                              text.find("MX_TICK") != std::string::npos;
        pieces.emplace_back(node, std::move(text));
        text.clear();
    };
    for (size_t i = first; i < last; ++i) {
        const Instruction& in = insns_[i];
        if (labels_.count(in.address))
            pieces.emplace_back(n + 1, format("L_%08X:;\n", in.address));
        begin();
        nodes_[i].successors.push_back(i + 1);
        if (!valid_[i]) {
            ++out.decodeFailures;
            text += format("    // ERROR: 0x%08X at 0x%08X is no R5900 instruction\n", in.raw,
                           in.address);
            text += "    " + raise(in.address, 10) + "\n";
            finish(i);
            continue;
        }
        ++out.instructions;
        if (!isControl(in)) {
            emitPlain(text, in, out);
            plainNode(i, in, text);
            finish(i);
            continue;
        }
        // A control transfer and its delay slot.
        const Instruction* slot = nullptr;
        if (in.hasDelaySlot) {
            if (i + 1 < n) {
                slot = &insns_[i + 1];
            } else {
                slotWord_ = decodeAt(in.address + 4, slotValid_);
                slot = &slotWord_;
            }
        }
        emitControl(text, in, slot, out);
        controlNode(i, in);
        finish(i);
        if (slot != nullptr && i + 1 < n) {
            ++i;
            if (valid_[i])
                ++out.instructions;
            else
                ++out.decodeFailures;
            // A branch into the delay slot itself runs it as plain code.
            if (labels_.count(slot->address)) {
                pieces.emplace_back(n + 1, format("    goto L_%08X;\nL_%08X:;\n", slot->address + 4,
                                                  slot->address));
                labels_.insert(slot->address + 4);
                needTail_.insert(slot->address + 4);
                begin();
                nodes_[i].successors = {i + 1};
                if (valid_[i]) {
                    emitPlain(text, *slot, out);
                    plainNode(i, *slot, text);
                }
                finish(i);
            }
        }
    }
    // Labels past the last instruction, and the fall-through into the
    // next function, or into the next part of this one.
    if (labels_.count(segment.stop) || needTail_.count(segment.stop))
        pieces.emplace_back(n + 1, format("L_%08X:;\n", segment.stop));
    begin();
    if (segment_ + 1 < segments_.size())
        text = "    MX_SPILL;\n    " + goOn(segment_ + 1, segment.stop) + "\n";
    else
        text = format("    ctx->pc = 0x%08Xu;\n    MX_SPILL;\n    return;\n", row_.end);
    finish(last);
    nodes_[last].successors.clear();
    std::string code;
    {
        const std::vector<Sync> syncs = planSyncs(first, last);
        for (auto& [node, piece] : pieces)
            code += node > n ? piece : syncsIn(piece, syncs[node]);
    }
    // The ways out after a raised exception, one for each set of
    // registers they write back.
    for (const auto& [mask, index] : leaves_) {
        code += format("mx_leave_%u:\n    ", index);
        code += spillText(mask);
        code += " return;\n";
    }
    // The loop tick's slow path, one for each set of registers it
    // writes back: the kernel may read them during the tick, and a
    // thread that gives way leaves them in the context. The tick changes
    // no register, so the loop goes on with its locals as they are.
    for (const auto& [mask, index] : ticks_) {
        code += format("mx_tick_%u:\n    ", index);
        code += spillText(mask);
        code += " mxShowContext(ctx); if (g.api->loopTick(runtime, 32u)) { ctx->pc = entry; "
                "return; } goto mx_resume;\n";
    }
    code += "}\n";
    std::string load;
    for (unsigned r : use.used)
        load += format("    uint64_t mxR%u = ctx->gpr[%u].u64[0];\n    uint32_t mxW%u = "
                       "(uint32_t)mxR%u;\n",
                       r, r, r, r);
    // Nothing but ctx reaches the context while the body runs (the
    // services it calls get ctx itself), so the compiler may keep what
    // stays in the context in host registers across guest loads and
    // stores.
    c += format("%svoid %s(uint8_t* rdram, R5900Context* __restrict ctx, "
                "PS2Runtime* runtime, uint32_t entry) {\n",
                segments_.size() > 1 ? "" : "static ", segment.symbol.c_str());
    c += "    const MxGuest g{rdram, ctx, runtime, ps2HostApi};\n";
    c += "    (void)g;\n";
    c += load;
    // A loop edge at the horizon calls the loop tick and comes back
    // through the entry switch, so that the call stays outside the loop
    // and the loop itself keeps the guest registers in host registers.
    if (plainLoops_)
        c += "    uint64_t mxLoopGrant = 0, mxLoopLeft = 0;\n";
    if (!loopHeads_.empty())
        c += "    Ps2LoopClock* const mxClock = ps2LoopClockOf(runtime);\n"
             "mx_resume:\n";
    std::set<uint32_t> cases(loopHeads_.begin(), loopHeads_.end());
    for (auto e = out.entries.begin() + 1; e != out.entries.end(); ++e)
        if (segmentOf(*e) == segment_ && *e != segment.start)
            cases.insert(*e);
    for (uint32_t e : crossEntries_)
        if (segmentOf(e) == segment_ && e != segment.start)
            cases.insert(e);
    if (!cases.empty()) {
        c += "    switch (entry) {\n";
        for (uint32_t e : cases)
            c += format("    case 0x%08Xu: goto %s_%08X;\n", e,
                        backs_.count(e) != 0 && loopHeads_.count(e) == 0 ? "mx_back" : "L", e);
        c += "    default: break;\n    }\n";
    } else {
        c += "    (void)entry;\n";
    }
    c += code;
}

std::string FunctionWriter::printable(const std::string& name) {
    std::string s;
    for (char ch : name)
        s += (static_cast<unsigned char>(ch) < 0x20 || ch == '\\') ? '?' : ch;
    return s;
}

} // namespace mipxlate::xlate
