#pragma once

// The readback spin's predictor: it learns how many spin-loop cycles the GPU
// runs per nanosecond, and predicts the GPU's idle gap after a submission
// from a similar earlier frame.

#include <cstdint>
#include <vector>

namespace OrvexGs {

struct SpinEntry {
    // Render passes begun in the submission; negative marks a read-back.
    std::int64_t size = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

class ReadbackSpinPredictor {
public:
    struct Request {
        std::uint32_t id = 0;
        std::uint32_t cycles = 0;
    };

    Request NoteSubmit(std::int64_t size);
    void NoteReadback();
    void EndFrame();
    void NoteSubmitTiming(std::uint32_t id, std::uint32_t start, std::uint32_t end);
    void NoteSpinTiming(std::uint32_t cycles, std::uint32_t start, std::uint32_t end);
    std::int32_t FrameSimilarity(std::uint32_t a, std::uint32_t b) const;

    double Rate() const { return m_rate; }
    std::uint32_t CurrentFrame() const { return m_currentFrame; }
    std::uint32_t ReferenceFrame() const { return m_referenceFrame; }
    std::uint32_t Cursor() const { return m_cursor; }
    const std::vector<SpinEntry>& Record(std::uint32_t frame) const { return m_frames[frame]; }
    std::vector<SpinEntry>& MutableRecord(std::uint32_t frame) { return m_frames[frame]; }
    void SetCursorForTesting(std::uint32_t referenceFrame, std::uint32_t cursor) {
        m_referenceFrame = referenceFrame;
        m_cursor = cursor;
    }
    void SetRateForTesting(double rate) { m_rate = rate; }

private:
    const SpinEntry* NextWorkEntry(std::uint32_t frame) const;

    double m_rate = 0.0;
    double m_timeSum = 0.0;
    double m_cycleSum = 0.0;
    std::vector<SpinEntry> m_frames[3];
    std::uint32_t m_currentFrame = 0;
    std::uint32_t m_referenceFrame = 0;
    std::uint32_t m_cursor = 0;
};

} // namespace OrvexGs
