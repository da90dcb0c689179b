#include "FunctionWriter.h"

#include <algorithm>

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
        resumes_.insert(a);
        labels_.insert(a);
        if (a < row_.end)
            entries_.insert(a);
    }
}

// Where the parts meet: between two nodes of the body, preferably where
// the registers are in the context anyway (after a call or a system call),
// and never inside a loop that calls nothing, whose every pass would go
// through the context.
void FunctionWriter::planSegments() {
    const size_t n = insns_.size();
    segments_.clear();
    auto add = [&](size_t begin, size_t end) {
        Segment s;
        s.begin = begin;
        s.end = end;
        s.start = begin < n ? insns_[begin].address : row_.end;
        s.stop = end < n ? insns_[end].address : row_.end;
        s.symbol = segments_.empty() ? format("mx_%sb_%08X", set_.symbolPrefix.c_str(), row_.start)
                                     : format("mx_%sb_%08X_%u", set_.symbolPrefix.c_str(),
                                              row_.start, static_cast<unsigned>(segments_.size()));
        segments_.push_back(std::move(s));
    };
    const size_t most = std::max<size_t>(set_.partInstructions, 4), least = most / 4;
    if (n <= most) {
        add(0, n);
        return;
    }
    // The nodes' first instructions: a control transfer keeps its delay
    // slot.
    std::vector<bool> boundary(n + 1, false);
    auto calls = [&](const Instruction& in) {
        return in.id == Id::JAL || in.id == Id::JALR || in.id == Id::SYSCALL ||
               (in.isBranch && (in.isCall || branchLinks(in.id)));
    };
    std::vector<size_t> callsBefore(n + 1, 0); // calls among the first i instructions
    for (size_t i = 0; i < n; ++i)
        callsBefore[i + 1] = callsBefore[i] + (valid_[i] && calls(insns_[i]) ? 1 : 0);
    for (size_t i = 0; i < n; ++i) {
        boundary[i] = true;
        if (valid_[i] && isControl(insns_[i]) && insns_[i].hasDelaySlot)
            ++i;
    }
    // How many loops that call nothing each boundary would cut.
    std::vector<int> cuts(n + 2, 0);
    for (size_t i = 0; i < n; ++i) {
        const Instruction& in = insns_[i];
        if (!valid_[i] || !(in.isBranch || in.id == Id::J))
            continue;
        const uint32_t t = in.isBranch ? mipforge::branchTarget(in) : mipforge::jumpTarget(in);
        if (!inside(t) || t > in.address)
            continue;
        const size_t head = indexOf(t), back = std::min(i + 1, n - 1);
        if (callsBefore[back + 1] == callsBefore[head]) {
            ++cuts[head + 1];
            --cuts[back + 1];
        }
    }
    for (size_t i = 1; i <= n; ++i)
        cuts[i] += cuts[i - 1];
    size_t begin = 0;
    while (n - begin > most) {
        size_t best = 0;
        int bestRank = -1;
        for (size_t x = begin + least; x <= begin + most; ++x) {
            if (!boundary[x])
                continue;
            const int rank = (cuts[x] == 0 ? 2 : 0) + (resumes_.count(insns_[x].address) ? 1 : 0);
            if (rank >= bestRank) {
                best = x;
                bestRank = rank;
            }
        }
        if (best == 0)
            break;
        add(begin, best);
        begin = best;
    }
    add(begin, n);
    // What each part enters in another: the targets of its branches,
    // jumps and jump tables there.
    for (size_t i = 0; i < n; ++i) {
        const Instruction& in = insns_[i];
        if (!valid_[i])
            continue;
        const size_t from = segmentOf(in.address);
        auto note = [&](uint32_t t) {
            if (labels_.count(t) && inside(t) && segmentOf(t) != from)
                crossEntries_.insert(t);
        };
        if (in.isBranch)
            note(mipforge::branchTarget(in));
        else if (in.id == Id::J)
            note(mipforge::jumpTarget(in));
        else if (in.id == Id::JR && in.rs != 31)
            for (uint32_t t : switchTargets_)
                note(t);
    }
}

size_t FunctionWriter::segmentOf(uint32_t address) const {
    const auto after = std::upper_bound(segments_.begin() + 1, segments_.end(), address,
                                        [](uint32_t a, const Segment& s) { return a < s.start; });
    return static_cast<size_t>(after - segments_.begin()) - 1;
}

} // namespace mipxlate::xlate
