#include "FunctionWriter.h"

#include <algorithm>

namespace mipxlate::xlate {

void FunctionWriter::plainNode(size_t i, const Instruction& in, const std::string& text) {
    const std::string head = "    MX_SPILL; ", tail = " MX_FILL;\n";
    const bool context = text.compare(0, head.size(), head) == 0 && text.size() > tail.size() &&
                         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    nodes_[i].cut = context;
    nodes_[i].kills = !context && in.id != Id::MOVZ && in.id != Id::MOVN;
}

// Where a control transfer goes on inside the function, as emitControl
// writes it.
void FunctionWriter::controlNode(size_t i, const Instruction& in) {
    Node& node = nodes_[i];
    const size_t after = std::min(i + 2, insns_.size());
    node.successors.clear();
    switch (in.id) {
    case Id::SYSCALL:
        node.successors = {i + 1};
        node.cut = true;
        return;
    case Id::BREAK:
    case Id::ERET:
        return;
    case Id::J:
        if (followed(mipforge::jumpTarget(in)))
            node.successors = {indexOf(mipforge::jumpTarget(in))};
        return;
    case Id::JAL:
    case Id::JALR:
        node.successors = {after};
        node.cut = true;
        return;
    case Id::JR:
        if (in.rs != 31)
            for (uint32_t t : switchTargets_)
                if (inSegment(t))
                    node.successors.push_back(indexOf(t));
        return;
    default:
        break;
    }
    node.successors = {after};
    const uint32_t target = mipforge::branchTarget(in);
    if (followed(target))
        node.successors.push_back(indexOf(target));
}

// What each node writes back and reloads: a write-back moves the
// registers changed since the context last had them (on any way there);
// a reload brings back every register read later, and every register a
// later write-back may move before it is written again, so that no
// write-back ever moves a copy older than the context's.
std::vector<FunctionWriter::Sync> FunctionWriter::planSyncs(size_t first, size_t last) const {
    // The nodes [first, last] of the part being written, which leads
    // nowhere outside itself.
    const size_t count = last - first + 1;
    auto node = [&](size_t k) -> const Node& { return nodes_[first + k]; };
    std::vector<uint32_t> dirty(count, 0), live(count, 0), pending(count, 0);
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t k = 0; k < count; ++k) {
            const uint32_t out = node(k).cut ? 0 : dirty[k] | node(k).writes;
            for (size_t s : node(k).successors)
                if ((dirty[s - first] | out) != dirty[s - first]) {
                    dirty[s - first] |= out;
                    changed = true;
                }
        }
    }
    std::vector<uint32_t> spill(count, 0);
    for (size_t k = 0; k < count; ++k)
        if (node(k).spills)
            spill[k] = dirty[k] | node(k).writes;
    auto after = [&](const std::vector<uint32_t>& in, size_t k) {
        uint32_t out = 0;
        for (size_t s : node(k).successors)
            out |= in[s - first];
        return out;
    };
    auto through = [&](size_t k, uint32_t out) {
        const Node& n = node(k);
        return n.cut ? 0 : n.kills ? out & ~n.writes : out;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t k = count; k-- > 0;) {
            const uint32_t l = node(k).reads | through(k, after(live, k));
            const uint32_t p = spill[k] | through(k, after(pending, k));
            if (l != live[k] || p != pending[k]) {
                live[k] = l;
                pending[k] = p;
                changed = true;
            }
        }
    }
    // Indexed by node, as the pieces name them.
    std::vector<Sync> syncs(last + 1);
    for (size_t k = 0; k < count; ++k)
        syncs[first + k] = {spill[k],
                            after(live, k) | node(k).reads | spill[k] | after(pending, k)};
    return syncs;
}

std::string FunctionWriter::spillText(uint32_t mask) {
    std::string spill = "{";
    for (unsigned r = 1; r < 32; ++r)
        if (mask & (1u << r))
            spill += format(" ctx->gpr[%u].u64[0] = mxR%u;", r, r);
    return spill + " }";
}

std::string FunctionWriter::syncsIn(const std::string& piece, const Sync& sync) {
    const std::string spill = spillText(sync.spill);
    std::string fill = "{";
    for (unsigned r = 1; r < 32; ++r)
        if (sync.fill & (1u << r))
            fill += format(" mxR%u = ctx->gpr[%u].u64[0]; mxW%u = (uint32_t)mxR%u;", r, r, r, r);
    fill += " }";
    std::string out;
    for (size_t from = 0;;) {
        size_t at = std::string::npos, length = 0;
        std::string text;
        for (const char* token : {"MX_SPILL", "MX_FILL", "MX_LEAVE", "MX_TICK"}) {
            const size_t p = piece.find(token, from);
            if (p < at) {
                at = p;
                length = std::char_traits<char>::length(token);
                text = token;
            }
        }
        if (at == std::string::npos)
            return out + piece.substr(from);
        out += piece.substr(from, at - from);
        if (text == "MX_SPILL") {
            out += spill;
        } else if (text == "MX_FILL") {
            out += fill;
        } else if (text == "MX_LEAVE") {
            const auto found = leaves_.emplace(sync.spill, static_cast<unsigned>(leaves_.size()));
            out += format("goto mx_leave_%u", found.first->second);
        } else {
            const auto found = ticks_.emplace(sync.spill, static_cast<unsigned>(ticks_.size()));
            out += format("goto mx_tick_%u", found.first->second);
        }
        from = at + length;
    }
}

} // namespace mipxlate::xlate
