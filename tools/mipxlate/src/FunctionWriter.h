#pragma once

// The writer of one translated guest function: it plans the function's
// labels and entries, writes its body node by node and places the write-backs
// and reloads of the register locals.

#include "TranslatorText.h"

#include "mipxlate/Translator.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace mipxlate::xlate {

class FunctionWriter {
public:
    FunctionWriter(const FunctionRow& row, const SetContext& set, const WordReader& words)
        : row_(row), set_(set), words_(words) {}

    TranslatedFunction run();

private:
    // One node of the body's flow: what its code reads and writes in the
    // register locals, whether it writes them back somewhere (MX_SPILL), and
    // where it goes on. A node that cuts leaves nothing changed behind its
    // last reload (a call, a system call, code that works on the context);
    // one that kills writes every register it writes on each way on.
    struct Node {
        uint32_t reads = 0;
        uint32_t writes = 0;
        bool spills = false;
        bool cut = false;
        bool kills = false;
        std::vector<size_t> successors;
    };
    struct Sync {
        uint32_t spill = 0;
        uint32_t fill = 0;
    };
    // A part of the function written as a host function of its own: the
    // instructions [begin, end) at the guest addresses [start, stop).
    struct Segment {
        size_t begin = 0;
        size_t end = 0;
        uint32_t start = 0;
        uint32_t stop = 0;
        std::string symbol;
    };

    static std::string printable(const std::string& name);
    void writeSegment(TranslatedFunction& out);

    // Decoding and the plan of labels and entries.
    Instruction decodeAt(uint32_t address, bool& valid) const;
    void decodeAll();
    bool inside(uint32_t a) const { return a >= row_.start && a < row_.end && (a & 3) == 0; }
    void planLabels();
    void planIndirectTargets();
    void addResume(uint32_t a);
    void planSegments();
    size_t segmentOf(uint32_t address) const;
    bool inSegment(uint32_t a) const { return inside(a) && segmentOf(a) == segment_; }

    // The code of plain instructions and control transfers.
    void emitPlain(std::string& c, const Instruction& in, TranslatedFunction& out);
    std::string slotCode(const Instruction* slot, TranslatedFunction& out);
    bool plainLoop(uint32_t target, uint32_t source) const;
    std::string backFill(uint32_t resume);
    std::string goTo(uint32_t target, uint32_t source, bool plainEdge = false);
    std::string goOn(size_t segment, uint32_t target) const;
    void emitControl(std::string& c, const Instruction& in, const Instruction* slot,
                     TranslatedFunction& out);

    // The flow of the body and the write-backs and reloads it needs.
    size_t indexOf(uint32_t address) const {
        return std::min<size_t>((address - row_.start) / 4, insns_.size());
    }
    bool followed(uint32_t target) const { return labels_.count(target) && inSegment(target); }
    void plainNode(size_t i, const Instruction& in, const std::string& text);
    void controlNode(size_t i, const Instruction& in);
    std::vector<Sync> planSyncs(size_t first, size_t last) const;
    static std::string spillText(uint32_t mask);
    std::string syncsIn(const std::string& piece, const Sync& sync);

    std::vector<Segment> segments_;
    size_t segment_ = 0; // the one being written
    // The addresses that a part of the function goes to in another part.
    std::set<uint32_t> crossEntries_;
    // The resume points after calls and system calls.
    std::set<uint32_t> resumes_;
    // Resume points after calls and system calls, entered at their reload.
    std::set<uint32_t> backs_;
    // The shared ways out by the registers they write back.
    std::map<uint32_t, unsigned> leaves_;
    // The shared slow paths of the loop tick by the registers they write
    // back.
    std::map<uint32_t, unsigned> ticks_;
    std::vector<Node> nodes_;
    const FunctionRow& row_;
    const SetContext& set_;
    const WordReader& words_;
    mipforge::R5900Decoder decoder_;
    std::vector<Instruction> insns_;
    std::vector<bool> valid_;
    std::set<uint32_t> labels_;
    std::set<uint32_t> entries_;
    std::set<uint32_t> switchTargets_;
    std::set<uint32_t> needTail_;
    // Targets of the loop edges, where the loop tick's slow path comes back.
    std::set<uint32_t> loopHeads_;
    bool plainLoops_ = false;
    Instruction slotWord_;
    bool slotValid_ = false;
};
} // namespace mipxlate::xlate
