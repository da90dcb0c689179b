/*
 * Register writes set up voices and start or stop them; mixing then steps each sounding voice
 * through its 16-byte blocks, shapes it with its envelope and adds it to its core's output. Both
 * cores share one sound memory, one latch of raised interrupts and one set of pending event bits.
 * Block fetches, data-port writes, DMA copies and auto-DMA refills are matched against both
 * interrupt addresses, and a hit stays in the event bits until the caller drains them. The model
 * takes no locks, so calls on one instance must not overlap.
 */
#include "iop_spu2_model.h"
#include "platform/env_switches.h"
#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace plexo::iop::detail {
namespace {

namespace log = veskar2::log;

constexpr uint32_t spu2Base = 0x1F900000;
// Sound addresses count 16-bit words, not bytes. The mask is soundWords - 1, so a masked address
// is a valid index into sound_ and wraps at the end.
constexpr uint32_t addressMask = 0xFFFFF;
constexpr uint32_t soundWords = 0x100000;

bool spu2IrqLogEnabled() {
    static const bool on = veskar2::env::on("PLEXO_SPU2_IRQ_LOG");
    return on;
}

// Every decision to log counts; only the first 4000 lines are written, so a
// game that hammers the interrupt cannot flood the log.
void irqLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void irqLine(const char* format, ...) {
    static std::atomic<uint32_t> decisions{0};
    // The switch is tested first, so lines are not counted while it is off. The counter is shared
    // by all models in the process.
    if (!spu2IrqLogEnabled() || decisions.fetch_add(1, std::memory_order_relaxed) >= 4000)
        return;
    std::va_list args;
    va_start(args, format);
    log::vprint(log::blocks::spu2Irq, format, args);
    va_end(args);
}

int32_t clamp16(int32_t value) {
    return std::clamp(value, -32768, 32767);
}

// A volume register in its effective form: a plain level is doubled as a
// signed 16-bit value; a slide jumps to its end value at once.
int32_t effectiveVolume(uint16_t value) {
    // 0x3FFF becomes 0x7FFE (32766), while 0x4000 becomes 0x8000, which is -32768 as a signed
    // value. Bit 0x8000 selects the slide form, where bit 0x2000 means falling to zero and bit
    // 0x1000 a negative end value.
    if (!(value & 0x8000))
        return static_cast<int16_t>(static_cast<uint16_t>(value << 1));
    if (value & 0x2000)
        return 0;
    return (value & 0x1000) ? -0x7FFF : 0x7FFF;
}

} // namespace

// Byte 0 holds the filter and shift, and bytes 2 to 15 hold two samples each, low nibble first.
// Byte 1 is left to fetchBlock, which reads the loop flags from it. The filter weights are in
// 64ths.
void decodeAdpcmBlock(const uint8_t* block, int32_t history[2], int16_t* samples) {
    static constexpr int32_t k0[5] = {0, 60, 115, 98, 122};
    static constexpr int32_t k1[5] = {0, 0, -52, -55, -60};
    int filter = (block[0] >> 4) & 7;
    // The field can hold 5 to 7, which would index past the five-entry tables.
    if (filter > 4)
        filter = 4;
    int shift = block[0] & 0xF;
    if (shift > 12)
        shift = 9;
    for (int i = 0; i < 28; ++i) {
        const uint8_t byte = block[2 + i / 2];
        const int nibble = (i & 1) ? byte >> 4 : byte & 0xF;
        // Moving the nibble to the top of a signed byte and back extends its sign: 0xF becomes
        // 0xF0, which is -16, then -1.
        const int32_t raw = static_cast<int32_t>(static_cast<int8_t>(nibble << 4)) >> 4;
        const int32_t predicted = (k0[filter] * history[0] + k1[filter] * history[1] + 32) >> 6;
        // With filter 1 and history {1000, 0} the prediction is (60 * 1000 + 32) >> 6 = 938. A
        // nibble of 7 with shift 4 adds 28672 >> 4 = 1792, giving 2730. The clamped value goes
        // into the history, so a clipped sample also steers the next prediction.
        const int32_t sample = clamp16(((raw << 12) >> shift) + predicted);
        history[1] = history[0];
        history[0] = sample;
        samples[i] = static_cast<int16_t>(sample);
    }
}

// The IOP RAM is borrowed, not owned, and must outlive the model.
IopSpu2Model::IopSpu2Model(uint8_t* ram, uint32_t ramSize)
    : ram_(ram), ramSize_(ramSize), sound_(soundWords, 0) {
    reset();
}

void IopSpu2Model::reset() {
    std::fill(sound_.begin(), sound_.end(), 0);
    cores_[0] = Core{};
    cores_[1] = Core{};
    std::memset(common_, 0, sizeof common_);
    irqInfo_ = 0;
    sampleCounter_ = 0;
    events_ = 0;
}

// Latches an interrupt when the core's address lies within `count` words from `address`. A core
// with its enable bit off, or one already latched, raises nothing more.
void IopSpu2Model::checkIrq(int core, uint32_t address, uint32_t count) {
    Core& c = cores_[core];
    const uint16_t bit = static_cast<uint16_t>(4u << core);
    if (!(c.attr & 0x40) || (irqInfo_ & bit))
        return;
    // The masked difference also handles a range that wraps: access 0xFFFFC+8 with irqa 2 gives a
    // distance of 6, which is a hit. A count of 0 never matches.
    if (((c.irqa - address) & addressMask) >= count)
        return;
    events_ |= 1;
    irqInfo_ |= bit;
    irqLine("core%d IRQ raised: irqa=0x%x access=0x%x+%u\n", core, c.irqa, address, count);
}

// Sound memory is common to both cores, so an access made by one can meet the address armed on the
// other.
void IopSpu2Model::checkIrqBoth(uint32_t address, uint32_t count) {
    checkIrq(0, address, count);
    checkIrq(1, address, count);
}

// Bit i starts voice first + i, and a voice that is already playing restarts from ssa. Clearing
// loopSet lets a loop-start flag in the sample data set lsax again.
void IopSpu2Model::keyOnVoices(Core& core, int first, uint16_t bits) {
    for (int i = 0; i < 16 && first + i < 24; ++i) {
        if (!((bits >> i) & 1))
            continue;
        const int n = first + i;
        Voice& v = core.voices[n];
        v.nax = v.block = v.ssa;
        v.history[0] = v.history[1] = 0;
        v.level = 0;
        v.stepCounter = 0;
        v.previous = v.current = 0;
        v.pitchCounter = 0;
        v.flags = 0;
        v.loopSet = 0;
        // These two values make the first sample needed call fetchBlock: index 28 says the decoded
        // buffer is used up, and naxWritten makes the fetch begin at nax instead of stepping past
        // it.
        v.naxWritten = 1;
        v.index = 28;
        v.phase = 1;
        core.endx &= ~(1u << n);
    }
}

void IopSpu2Model::keyOffVoices(Core& core, int first, uint16_t bits) {
    for (int i = 0; i < 16 && first + i < 24; ++i) {
        if (!((bits >> i) & 1))
            continue;
        Voice& v = core.voices[first + i];
        // A silent voice stays silent. Otherwise release begins from the current level, whatever
        // phase the voice was in.
        if (v.phase != 0) {
            v.phase = 4;
            v.stepCounter = 0;
        }
    }
}

void IopSpu2Model::writeRegister(uint32_t address, uint16_t value) {
    const uint32_t offset = (address - spu2Base) & 0x7FE;
    // This test comes before the core split, since these offsets would otherwise fall into core 1.
    // The highest one, 0x7FE, gives index 79, the last of common_.
    if (offset >= 0x760) {
        common_[(offset - 0x760) / 2] = value;
        return;
    }
    const int coreIndex = static_cast<int>(offset >> 10);
    Core& core = cores_[coreIndex];
    const uint32_t r = address & 0x3FE;
    // The raw copy answers reads of registers without special handling, and mix takes its voice
    // and input switches from it.
    core.raw[r / 2] = value;
    if (r < 0x180) {
        Voice& v = core.voices[r / 16];
        switch (r & 0xF) {
        case 0x0:
            v.volL = value;
            v.effL = effectiveVolume(value);
            break;
        case 0x2:
            v.volR = value;
            v.effR = effectiveVolume(value);
            break;
        case 0x4:
            // 4096 is one source sample per output frame, so the cap keeps a voice just under
            // four.
            v.pitch = std::min<uint16_t>(value, 0x3FFF);
            break;
        case 0x6:
            v.adsr1 = value;
            break;
        case 0x8:
            v.adsr2 = value;
            break;
        case 0xA:
            v.level = value & 0x7FFF;
            break;
        default:
            break;
        }
        return;
    }
    if (r >= 0x1C0 && r < 0x2E0) {
        Voice& v = core.voices[(r - 0x1C0) / 12];
        const uint32_t field = (r - 0x1C0) % 12;
        // The upper half comes at the lower offset and supplies address bits 16 to 19: writing 0x5
        // and then 0x1234 gives 0x51234. Each write keeps the other half, so the order does not
        // matter.
        auto half = [&](uint32_t& target) {
            target = (field & 2) ? (target & 0xF0000) | value
                                 : (target & 0xFFFF) | (uint32_t{value} & 0xF) << 16;
        };
        if (field < 4) {
            half(v.ssa);
        } else if (field < 8) {
            half(v.lsax);
            // From now until the next key-on, fetchBlock ignores loop-start flags, so the written
            // loop address holds.
            v.loopSet = 1;
        } else {
            half(v.nax);
            // Reads return block, so it follows the write at once. Playback moves there only when
            // the samples already decoded run out.
            v.block = v.nax;
            v.naxWritten = 1;
        }
        return;
    }
    switch (r) {
    case 0x19A: {
        const uint16_t old = core.attr;
        core.attr = value;
        if (!(value & 0x8000))
            core.statx = 0;
        // Turning the enable bit off also drops this core's latched interrupt, so it can fire
        // again once re-enabled.
        if (!(value & 0x40))
            irqInfo_ &= static_cast<uint16_t>(~(4u << coreIndex));
        if ((old ^ value) & 0x40)
            irqLine("core%d ATTR=0x%x irqEnable=%d irqa=0x%x\n", coreIndex, value, (value >> 6) & 1,
                    core.irqa);
        break;
    }
    case 0x19C:
        core.irqa = (core.irqa & 0xFFFF) | (uint32_t{value} & 0xF) << 16;
        break;
    case 0x19E:
        core.irqa = (core.irqa & 0xF0000) | value;
        irqLine("core%d IRQA=0x%x\n", coreIndex, core.irqa);
        break;
    case 0x1A0:
        keyOnVoices(core, 0, value);
        break;
    case 0x1A2:
        keyOnVoices(core, 16, value & 0xFF);
        break;
    case 0x1A4:
        keyOffVoices(core, 0, value);
        break;
    case 0x1A6:
        keyOffVoices(core, 16, value & 0xFF);
        break;
    case 0x1A8:
        core.tsa = (core.tsa & 0xFFFF) | (uint32_t{value} & 0xF) << 16;
        break;
    case 0x1AA:
        core.tsa = (core.tsa & 0xF0000) | value;
        break;
    case 0x1AC:
        // Each write stores one word and moves the transfer address on. The interrupt check must
        // use the address before the step.
        sound_[core.tsa] = value;
        checkIrqBoth(core.tsa, 1);
        core.tsa = (core.tsa + 1) & addressMask;
        break;
    case 0x1B0:
        core.admas = value;
        // Core 0 uses bit 0 and core 1 uses bit 1. Clearing the bit abandons a running auto-DMA
        // without a completion event.
        if (!((value >> coreIndex) & 1))
            core.autoActive = 0;
        break;
    case 0x340:
    // Writing either half clears the end flags of all 24 voices, whatever the value.
    case 0x342:
        core.endx = 0;
        break;
    default:
        break;
    }
}

uint16_t IopSpu2Model::readRegister(uint32_t address) {
    const uint32_t offset = (address - spu2Base) & 0x7FE;
    if (offset >= 0x760) {
        // This read has a side effect: it returns the latched interrupt bits of both cores and
        // clears them, which lets checkIrq raise again.
        if (offset == 0x7C2) {
            const uint16_t info = irqInfo_;
            irqInfo_ = 0;
            return info;
        }
        return common_[(offset - 0x760) / 2];
    }
    Core& core = cores_[offset >> 10];
    const uint32_t r = address & 0x3FE;
    if (r < 0x180) {
        const Voice& v = core.voices[r / 16];
        switch (r & 0xF) {
        case 0xA:
            return static_cast<uint16_t>(v.level);
        case 0xC:
            // The effective volume is twice the register scale: 0x3FFF was stored as 32766 and
            // reads back as 16383.
            return static_cast<uint16_t>(v.effL / 2);
        case 0xE:
            return static_cast<uint16_t>(v.effR / 2);
        default:
            return core.raw[r / 2];
        }
    }
    if (r >= 0x1C0 && r < 0x2E0) {
        const Voice& v = core.voices[(r - 0x1C0) / 12];
        const uint32_t field = (r - 0x1C0) % 12;
        const uint32_t value = field < 4 ? v.ssa : field < 8 ? v.lsax : v.block;
        return static_cast<uint16_t>((field & 2) ? value & 0xFFFF : value >> 16);
    }
    switch (r) {
    case 0x19A:
        return core.attr;
    case 0x19C:
        return static_cast<uint16_t>(core.irqa >> 16);
    case 0x19E:
        return static_cast<uint16_t>(core.irqa);
    case 0x1A8:
        return static_cast<uint16_t>(core.tsa >> 16);
    case 0x1AA:
        return static_cast<uint16_t>(core.tsa);
    case 0x1AC: {
        const uint16_t value = sound_[core.tsa];
        // Reading the data port also advances the transfer address, but it runs no interrupt
        // check.
        core.tsa = (core.tsa + 1) & addressMask;
        return value;
    }
    case 0x1B0:
        return core.admas;
    case 0x340:
        return static_cast<uint16_t>(core.endx);
    case 0x342:
        return static_cast<uint16_t>(core.endx >> 16);
    case 0x344:
        return core.statx;
    default:
        return core.raw[r / 2];
    }
}

// Chooses the next block from the flags of the one just finished, then loads and decodes it. In
// those flags bit 0 is loop end, bit 1 repeat and bit 2 loop start. The flags are replaced further
// down, so the choice must come first.
void IopSpu2Model::fetchBlock(int coreIndex, int voice) {
    Core& core = cores_[coreIndex];
    Voice& v = core.voices[voice];
    if (!v.naxWritten) {
        if (v.flags & 1) {
            core.endx |= 1u << voice;
            if (coreIndex == 1 && voice >= 20)
                irqLine("core1 voice%d loop end at 0x%x -> 0x%x flags=0x%x "
                        "custom=%d\n",
                        voice, v.block, v.lsax, v.flags, v.loopSet);
            v.nax = v.lsax;
            // An end without repeat silences the voice, but the block at lsax is still fetched
            // below and can still raise an interrupt.
            if (!(v.flags & 2)) {
                v.phase = 0;
                v.level = 0;
            }
        } else {
            v.nax = (v.block + 8) & addressMask;
        }
    }
    v.naxWritten = 0;
    // A block is 8 words, so the low three address bits are dropped: 0x1235 starts at 0x1230.
    v.block = v.nax & 0xFFFF8;
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
        const uint16_t word = sound_[(v.block + i) & addressMask];
        bytes[2 * i] = static_cast<uint8_t>(word);
        bytes[2 * i + 1] = static_cast<uint8_t>(word >> 8);
    }
    v.flags = bytes[1];
    if ((v.flags & 4) && !v.loopSet)
        v.lsax = v.block;
    // The whole block is checked when it is fetched, so an address in its middle raises before
    // those samples are heard.
    checkIrqBoth(v.block, 8);
    decodeAdpcmBlock(bytes, v.history, v.decoded);
    v.index = 0;
}

// Advances one voice's envelope by one output frame. Phase 0 is off, 1 attack, 2 decay, 3 sustain
// and 4 release.
void IopSpu2Model::stepEnvelope(Voice& v) {
    // The field gives 0x800 to 0x8000. The top value lies above the highest level, 0x7FFF, so
    // decay then ends at once.
    const int sustainLevel = ((v.adsr1 & 0xF) + 1) * 0x800;
    if (v.phase == 2 && v.level <= sustainLevel) {
        v.phase = 3;
        v.stepCounter = 0;
    }
    int rate = 0;
    bool exponential = false;
    bool decreasing = true;
    switch (v.phase) {
    case 1:
        rate = (v.adsr1 >> 8) & 0x7F;
        exponential = (v.adsr1 >> 15) & 1;
        decreasing = false;
        break;
    case 2:
        rate = ((v.adsr1 >> 4) & 0xF) * 4;
        exponential = true;
        break;
    case 3:
        rate = (v.adsr2 >> 6) & 0x7F;
        exponential = (v.adsr2 >> 15) & 1;
        decreasing = (v.adsr2 >> 14) & 1;
        break;
    case 4:
        rate = (v.adsr2 & 0x1F) * 4;
        exponential = (v.adsr2 >> 5) & 1;
        break;
    default:
        return;
    }
    // Slow rates lengthen the period and fast ones enlarge the step. A linear attack at rate 0 has
    // period 1 and step 7 << 11 = 14336, so the level goes 14336, 28672, 32767. Rate 0x7F has step
    // 4 and period 1 << 20.
    uint32_t period = 1u << std::min(std::max(0, rate / 4 - 11), 30);
    int32_t step = decreasing ? (rate & 3) - 8 : 7 - (rate & 3);
    step *= 1 << std::max(0, 11 - rate / 4);
    // The step shrinks with the level. Shifting a negative product rounds down, so at level 1 the
    // step is still -1 and release does reach zero.
    if (exponential && decreasing)
        step = (step * v.level) >> 15;
    if (exponential && !decreasing && v.level > 0x6000)
        period *= 4;
    if (++v.stepCounter >= period) {
        v.level = std::clamp(v.level + step, 0, 0x7FFF);
        v.stepCounter = 0;
    }
    if (v.phase == 1 && v.level > 32766) {
        v.phase = 2;
    } else if (v.phase == 2 && v.level <= sustainLevel) {
        v.phase = 3;
    } else if (v.phase == 4 && v.level == 0) {
        v.phase = 0;
    }
}

// Loads the external input for the next 256 frames: up to 512 bytes of left samples, then 512 of
// right. The buffers are cleared first, so an idle core or a short last chunk plays silence.
void IopSpu2Model::refillAutoDma(int coreIndex) {
    Core& core = cores_[coreIndex];
    std::memset(core.inputL, 0, sizeof core.inputL);
    std::memset(core.inputR, 0, sizeof core.inputR);
    if (!((core.admas >> coreIndex) & 1) || !core.autoActive)
        return;
    const uint32_t c = std::min<uint32_t>(core.autoRemaining, 1024);
    auto load = [&](int16_t* target, uint32_t from, uint32_t bytes) {
        // A chunk that would run past the end of IOP RAM is not copied, and its side stays silent.
        if (uint64_t{from} + bytes <= ramSize_)
            std::memcpy(target, ram_ + from, bytes);
    };
    load(core.inputL, core.autoSource, std::min<uint32_t>(c, 512));
    if (c > 512)
        load(core.inputR, core.autoSource + 512, std::min<uint32_t>(c - 512, 512));
    // Core 0 writes its left half-buffers at words 0x2000 and 0x2100, and core 1 at 0x2400 and
    // 0x2500, with the right side 0x200 higher. Alternating them lets an interrupt address mark
    // one half.
    const uint32_t left = (core.autoHalf + 4 * coreIndex + 32) * 256;
    for (int i = 0; i < 256; ++i) {
        sound_[left + i] = static_cast<uint16_t>(core.inputL[i]);
        sound_[left + 512 + i] = static_cast<uint16_t>(core.inputR[i]);
    }
    checkIrqBoth(left, 256);
    checkIrqBoth(left + 512, 256);
    core.autoSource += c;
    core.autoHalf ^= 1;
    core.autoRemaining -= c;
    // Completion is reported when the last chunk is loaded, before it is heard. A zero-length
    // transfer also ends here, at its first refill.
    if (core.autoRemaining == 0) {
        core.statx |= 0x80;
        core.autoActive = 0;
        events_ |= 2u << coreIndex;
    }
}

void IopSpu2Model::mix(uint32_t samples, std::vector<int16_t>& output) {
    // Voices start only by a register write, never inside a mix: a core with
    // none playing now has none for all of these frames.
    bool playing[2] = {false, false};
    for (int c = 0; c < 2; ++c)
        for (const Voice& v : cores_[c].voices)
            playing[c] = playing[c] || v.phase != 0;
    for (uint32_t n = 0; n < samples; ++n) {
        if (sampleCounter_ == 0) {
            refillAutoDma(0);
            refillAutoDma(1);
        }
        int32_t coreOutL = 0, coreOutR = 0;
        for (int c = 0; c < 2; ++c) {
            Core& core = cores_[c];
            // Core 0 sees zero here, and core 1 sees the finished output of core 0. The cores must
            // therefore be mixed in this order.
            const int32_t inL = coreOutL, inR = coreOutR;
            int32_t left = 0, right = 0;
            const uint32_t mixLeft = core.raw[0x188 / 2] | uint32_t{core.raw[0x18A / 2]} << 16;
            const uint32_t mixRight = core.raw[0x190 / 2] | uint32_t{core.raw[0x192 / 2]} << 16;
            for (int i = 0; playing[c] && i < 24; ++i) {
                Voice& v = core.voices[i];
                if (v.phase == 0)
                    continue;
                // The counter holds a 12-bit fraction. At pitch 6144 the first frame takes one
                // sample and leaves 2048, and the next reaches 8192 and takes two.
                v.pitchCounter += v.pitch;
                while (v.pitchCounter >= 4096) {
                    v.pitchCounter -= 4096;
                    v.previous = v.current;
                    if (v.index >= 28)
                        fetchBlock(c, i);
                    v.current = v.decoded[v.index++];
                }
                // Interpolates between the last two samples: from 100 to 300 with the counter at
                // 1024, the result is 100 + (200 * 1024 >> 12) = 150.
                int32_t s = v.previous +
                            ((v.current - v.previous) * static_cast<int32_t>(v.pitchCounter) >> 12);
                s = s * v.level >> 15;
                stepEnvelope(v);
                if ((mixLeft >> i) & 1)
                    left += s * v.effL >> 15;
                if ((mixRight >> i) & 1)
                    right += s * v.effR >> 15;
            }
            const uint16_t mmix = core.raw[0x198 / 2];
            const uint32_t block = 0x760 + 40 * c;
            // Sums one side of a core from three switched sources: voices at `bit`, external input
            // four bits lower and core input eight bits lower. For the left side these are bits
            // 11, 7 and 3.
            auto side = [&](int32_t voices, int32_t external, int32_t coreIn, int bit,
                            uint32_t externalVolume, uint32_t coreInVolume) {
                int32_t sum = ((mmix >> bit) & 1) ? clamp16(voices) : 0;
                if ((mmix >> (bit - 4)) & 1)
                    sum += external * static_cast<int16_t>(common(block + externalVolume)) >> 15;
                if ((mmix >> (bit - 8)) & 1)
                    sum += coreIn * static_cast<int16_t>(common(block + coreInVolume)) >> 15;
                return clamp16(sum);
            };
            const int32_t mixedL = side(left, core.inputL[sampleCounter_], inL, 11, 12, 8);
            const int32_t mixedR = side(right, core.inputR[sampleCounter_], inR, 10, 14, 10);
            coreOutL = clamp16(mixedL * effectiveVolume(common(block)) >> 15);
            coreOutR = clamp16(mixedR * effectiveVolume(common(block + 2)) >> 15);
        }
        output.push_back(static_cast<int16_t>(coreOutL));
        output.push_back(static_cast<int16_t>(coreOutR));
        // Wrapping to 0 after 256 frames triggers the next auto-DMA refill.
        sampleCounter_ = (sampleCounter_ + 1) & 0xFF;
    }
}

// Returns 1 for a copy completed within the call, and 0 when auto-DMA was only started and its end
// will come through takeEvents.
uint32_t IopSpu2Model::dma(int coreIndex, uint32_t transferAddress, uint32_t bytes, int direction) {
    Core& core = cores_[coreIndex & 1];
    const uint32_t source = transferAddress & 0x1FFFFF;
    if (direction == 1 && ((core.admas >> (coreIndex & 1)) & 1)) {
        core.autoActive = 1;
        core.autoSource = source;
        core.autoRemaining = bytes;
        return 0;
    }
    // The copy stops at the end of RAM, and an odd last byte is dropped. With 0x200000 bytes of
    // RAM, 64 bytes from 0x1FFFF0 become 8 words.
    const uint32_t inside = source < ramSize_ ? ramSize_ - source : 0;
    const uint32_t count = std::min(inside, bytes) / 2;
    const uint32_t start = core.tsa;
    uint8_t* bytesAt = ram_ + source;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t& word = sound_[(start + i) & addressMask];
        if (direction == 1)
            std::memcpy(&word, bytesAt + 2 * i, 2);
        else
            std::memcpy(bytesAt + 2 * i, &word, 2);
    }
    if (direction == 1 && start < 14352 && start + count > 10240) {
        const uint32_t last = (start + count - 8) & addressMask;
        irqLine("dma core%d madr=0x%x spu=0x%x+%u first_hdr=0x%x "
                "last_block=0x%x last_hdr=0x%x\n",
                coreIndex & 1, source, start, count, sound_[start] >> 8, last, sound_[last] >> 8);
    }
    checkIrqBoth(start, count);
    core.tsa = (start + count) & addressMask;
    core.statx |= 0x80;
    return 1;
}

void IopSpu2Model::stopAutoDma(int core) {
    // The source address and remaining count stay as they were, and no completion event is raised.
    cores_[core & 1].autoActive = 0;
}

uint32_t IopSpu2Model::currentTransferAddress(int core) const {
    // This moves by up to 1024 bytes per refill, and only auto-DMA changes it. A plain DMA leaves
    // the old value.
    return cores_[core & 1].autoSource;
}

bool IopSpu2Model::mixRaisesNothing() const {
    if (events_ != 0)
        return false;
    bool armed = false;
    bool playing = false;
    for (int c = 0; c < 2; ++c) {
        const Core& core = cores_[c];
        if (core.autoActive)
            return false;
        // Armed and playing are gathered over both cores, because a voice on one can meet the
        // other's address. The test ignores where voices read, so it may answer false although
        // nothing would be raised.
        armed = armed || ((core.attr & 0x40) && !(irqInfo_ & (4u << c)));
        for (const Voice& v : core.voices)
            playing = playing || v.phase != 0;
    }
    return !(armed && playing);
}

uint32_t IopSpu2Model::takeEvents() {
    // Draining the events leaves irqInfo_ latched, so a raised core stays quiet until that is
    // cleared as well.
    const uint32_t events = events_;
    events_ = 0;
    return events;
}

} // namespace plexo::iop::detail
