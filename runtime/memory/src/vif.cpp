// VIF0 and VIF1 code streams: register codes, microprogram uploads and
// starts, vertex unpacks into VU data memory and, on VIF1, PATH2 data.

#include "internal.h"
#include "runtime/memory/ps2_memory.h"

#include <algorithm>

namespace veskar2 {

using namespace detail;

namespace {

// Both callbacks belong to the process, not to one PS2Memory, which is why the send hook is handed
// the memory it is called for.
Vif1SendHook gVif1SendHook;
VifObserver gVifObserver;

// Values are bits 24-30 of a code, with the interrupt bit already masked off. UNPACK has no entry
// because processVifData takes 0x60 and above before its switch.
enum VifCmd : uint32_t {
    cmdNop = 0x00,
    cmdStcycl = 0x01,
    cmdOffset = 0x02,
    cmdBase = 0x03,
    cmdItop = 0x04,
    cmdStmod = 0x05,
    cmdMskpath3 = 0x06,
    cmdMark = 0x07,
    cmdFlushe = 0x10,
    cmdFlush = 0x11,
    cmdFlusha = 0x13,
    cmdMscal = 0x14,
    cmdMscalf = 0x15,
    cmdMscnt = 0x17,
    cmdStmask = 0x20,
    cmdStrow = 0x30,
    cmdStcol = 0x31,
    cmdMpg = 0x4A,
    cmdDirect = 0x50,
    cmdDirectHl = 0x51,
};

// Bytes of one source vector of an UNPACK format.
inline uint32_t bytesPerVector(uint32_t vl, uint32_t vn) {
    // vn + 1 is the field count, and vl picks 4, 2 or 1 bytes a field. V3-16 (vl 1, vn 2) gives 2
    // * 3 = 6 bytes.
    switch (vl) {
    case 0:
        return 4 * (vn + 1);
    case 1:
        return 2 * (vn + 1);
    case 2:
        return vn + 1;
    default:
        // V4-5 packs its four fields into one 16-bit word. The other vl 3 formats are sized as if
        // they had 16-bit fields, so unpack can still step over them.
        return vn == 3 ? 2 : 2 * (vn + 1);
    }
}

// The fields one source vector supplies; S formats broadcast their value.
// Returns false for the vl 3 formats other than V4-5, which supply no fields.
inline bool decodeVector(uint32_t vl, uint32_t vn, bool usn, const uint8_t* src, uint32_t out[4],
                         int* fields) {
    const int n = static_cast<int>(vn) + 1;
    switch (vl) {
    case 0:
        for (int i = 0; i < n; ++i) {
            out[i] = load32(src + 4 * i);
        }
        break;
    case 1:
        for (int i = 0; i < n; ++i) {
            uint16_t h;
            std::memcpy(&h, src + 2 * i, 2);
            // The signed path goes through int16_t first so that the sign bit spreads: 0xFFFF
            // becomes 0xFFFFFFFF, or 0x0000FFFF with usn set.
            out[i] = usn ? uint32_t{h}
                         : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(h)));
        }
        break;
    case 2:
        for (int i = 0; i < n; ++i) {
            out[i] = usn ? uint32_t{src[i]}
                         : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(src[i])));
        }
        break;
    default: {
        // out and *fields stay untouched here, so the caller must not use them after a false
        // return.
        if (vn != 3) {
            return false;
        }
        uint16_t h;
        std::memcpy(&h, src, 2);
        // Fields run 5, 5, 5 and 1 bits from the low end and are stored unscaled: 0x801F gives 31,
        // 0, 0, 1.
        out[0] = h & 0x1F;
        out[1] = (h >> 5) & 0x1F;
        out[2] = (h >> 10) & 0x1F;
        out[3] = (h >> 15) & 1;
        *fields = 4;
        return true;
    }
    }
    if (vn == 0) {
        out[1] = out[2] = out[3] = out[0];
        *fields = 4;
    } else {
        *fields = n;
    }
    return true;
}

// The plain unpack (no mask, no mode, CL equal to WL) of one format, with the
// format known at compile time.
template <uint32_t Vl, uint32_t Vn>
void plainUnpack(uint8_t* mem, uint32_t address, const uint8_t* data, uint32_t num, bool usn) {
    // bpv is also the stride in the source, so vectors are read back to back with no padding
    // between them.
    const uint32_t bpv = bytesPerVector(Vl, Vn);
    for (uint32_t k = 0; k < num; ++k) {
        uint32_t v[4];
        int fields = 0;
        decodeVector(Vl, Vn, usn, data + size_t{k} * bpv, v, &fields);
        // Just the supplied fields are written: a V2 or V3 vector leaves the upper words of its
        // quadword as they were. The index wraps for each vector, so a run starting at 0x3FF goes
        // on at 0.
        std::memcpy(mem + size_t{(address + k) & 0x3FF} * 16, v, 4 * static_cast<size_t>(fields));
    }
}

} // namespace

void setVif1SendHook(Vif1SendHook hook) {
    // An empty function uninstalls the hook, after which callVif1SendHook returns false.
    gVif1SendHook = std::move(hook);
}
void setVifObserver(VifObserver observer) {
    gVifObserver = std::move(observer);
}
bool vif1SendHookInstalled() {
    return static_cast<bool>(gVif1SendHook);
}
bool vifObserverInstalled() {
    return static_cast<bool>(gVifObserver);
}

bool callVif1SendHook(PS2Memory& memory, std::vector<uint8_t>& bytes) {
    // A false result means that nobody took the bytes and the caller still has to process them.
    // The vector is passed as a mutable reference, so a hook that returns true may have moved its
    // contents out.
    return gVif1SendHook ? gVif1SendHook(memory, bytes) : false;
}

void notifyVifObserver(int event) {
    if (gVifObserver) {
        gVifObserver(event);
    }
}

void PS2Memory::processVif1Data(const uint8_t* data, uint32_t byteCount) {
    processVifData<true>(data, byteCount);
}

void PS2Memory::processVif0Data(const uint8_t* data, uint32_t byteCount) {
    processVifData<false>(data, byteCount);
}

void PS2Memory::vif0FromRdram(uint32_t offset, uint32_t byteCount) {
    // This check has to come before the subtraction below, which would wrap around for an offset
    // past the end of RDRAM.
    if (byteCount == 0 || offset >= rdramSize || rdram_ == nullptr) {
        return;
    }
    // A block that runs past the end of RDRAM is cut there, not wrapped to address 0: 64 bytes
    // asked for 16 bytes before the end become 16.
    processVif0Data(rdram_.get() + offset, std::min(byteCount, rdramSize - offset));
}

void PS2Memory::vif1FromRdram(uint32_t offset, uint32_t byteCount) {
    if (byteCount == 0 || offset >= rdramSize || rdram_ == nullptr) {
        return;
    }
    processVif1Data(rdram_.get() + offset, std::min(byteCount, rdramSize - offset));
}

// Submits nothing: it steps through the GIF tags of a DIRECT's data to find out whether the last
// packet is an IMAGE transfer that needs more data than the block held. The shortfall goes into
// directRemaining_, which processVifData uses up before it reads another code.
void PS2Memory::walkDirectTags(const uint8_t* bytes, uint32_t size, bool directHl) {
    uint64_t o = 0;
    while (o + 16 <= size) {
        // The upper eight bytes of the tag list registers and do not affect the packet's size, so
        // they are not read.
        const uint64_t tag = load64(bytes + o);
        const uint64_t nloop = tag & 0x7FFF;
        const uint32_t flg = static_cast<uint32_t>(tag >> 58) & 3;
        uint64_t nreg = tag >> 60;
        if (nreg == 0) {
            nreg = 16;
        }
        uint64_t dataSize;
        if (flg == 0) {
            // PACKED data takes a quadword per register: NLOOP 2 with NREG 3 is 96 bytes.
            dataSize = nloop * nreg * 16;
        } else if (flg == 1) {
            // REGLIST data takes eight bytes per register, padded to a whole quadword: NLOOP 1
            // with NREG 3 is 24 bytes, rounded to 32.
            dataSize = (nloop * nreg * 8 + 15) & ~15ull;
        } else {
            // In IMAGE format NLOOP counts quadwords directly and NREG plays no part.
            dataSize = nloop * 16;
        }
        const uint64_t end = o + 16 + dataSize;
        if (end > size) {
            if (flg >= 2) {
                // size is a multiple of 16, so the division is exact. With NLOOP 100 and 60
                // quadwords present after a tag at offset 0, end is 1616, size is 976 and 40
                // quadwords are missing. The result cannot exceed NLOOP, so it fits the 15-bit
                // count of a later tag.
                const uint64_t missing = (end - size) / 16;
                if (missing != 0) {
                    directRemaining_ = static_cast<uint32_t>(missing);
                    directRemainingHl_ = directHl;
                }
            }
            return;
        }
        o = end;
    }
}

// Returns how many data bytes the code takes, so that the caller can step over them. When fewer
// remain it sets *stop and writes nothing; it does not clear *stop, so the caller must pass it in
// as false.
template <bool Vif1>
uint32_t PS2Memory::unpack(VifRegisters& r, uint32_t code, const uint8_t* data, uint32_t remaining,
                           bool* stop) {
    if constexpr (Vif1) {
        notifyVifObserver(VifEvent::unpack);
    }
    const uint32_t cmd = (code >> 24) & 0x7F;
    // The low five bits of the command give the format: 0x6C has vl 0 and vn 3, which is V4-32,
    // and bit 4 turns the write mask on.
    const uint32_t vl = cmd & 3;
    const uint32_t vn = (cmd >> 2) & 3;
    const bool maskFlag = (cmd & 0x10) != 0;
    const uint32_t imm = code & 0xFFFF;
    const bool usn = (imm & 0x4000) != 0;
    // NUM counts quadwords written, not vectors read; the eight-bit field uses 0 for 256.
    const uint32_t num = r.num != 0 ? r.num : 256;
    // A zero CL or WL counts as 1, which also keeps the divisions by wl below from dividing by
    // zero.
    const uint32_t cl = (r.cycle & 0xFF) != 0 ? (r.cycle & 0xFF) : 1;
    const uint32_t wl = ((r.cycle >> 8) & 0xFF) != 0 ? ((r.cycle >> 8) & 0xFF) : 1;
    // With CL below WL, just the first CL writes of each WL group read data. NUM 10, CL 2 and WL 4
    // give 2 * 2 + min(2, 2) = 6 vectors.
    const uint32_t vectors = cl >= wl ? num : cl * (num / wl) + std::min(cl, num % wl);
    const uint32_t bpv = bytesPerVector(vl, vn);
    // Data is padded to a word so that the next code starts aligned: five V3-8 vectors are 15
    // bytes and take 16.
    const uint32_t dataBytes = (bpv * vectors + 3) & ~3u;
    uint32_t address = imm & 0x3FF;
    if (imm & 0x8000) {
        // Bit 15 of the immediate makes the address relative to TOPS, the buffer currently being
        // filled.
        address += r.tops;
    }
    address &= 0x3FF;

    uint8_t* mem = Vif1 ? vu1Data_ : vu0Data_;
    // Missing VU memory alone does not stop the stream: the size is still returned, so the
    // following codes are read from the right place.
    if (mem == nullptr || remaining < dataBytes) {
        if (remaining < dataBytes) {
            *stop = true;
        }
        return dataBytes;
    }

    if constexpr (!Vif1) {
        // VIF0 writes the 32-bit formats only, word for word, into the 256
        // quadwords of VU0 data memory; cycles without data write nothing.
        if (vl != 0) {
            // The data of the other formats is dropped but still counted, which keeps the stream
            // in step.
            return dataBytes;
        }
        uint32_t source = 0;
        for (uint32_t g = 0; g < num; ++g) {
            const uint32_t c = g % wl;
            if (!(cl >= wl || c < cl)) {
                continue;
            }
            // With CL at least WL, each group of WL writes starts CL quadwords after the last: CL
            // 4 and WL 1 write to 0, 4, 8 and so on. Otherwise the writes are consecutive.
            const uint32_t dest = cl >= wl ? c + cl * (g / wl) : g;
            const uint32_t index = (address + dest) & 0x3FF;
            // source moves on before the range check, so a vector aimed past VU0 memory uses up
            // its data and the next vector stays aligned.
            const uint8_t* src = data + size_t{source++} * bpv;
            if (index >= 256) {
                continue;
            }
            std::memcpy(mem + size_t{index} * 16, src, 4 * (vn + 1));
        }
        return dataBytes;
    } else {
        // With CL equal to WL the destination works out to g itself, so these cases need neither
        // cycle arithmetic nor the old memory contents.
        const bool simple = !maskFlag && r.mode == 0 && cl == wl && vl != 3;
        if (simple) {
            // S-32 is left to the switch below because its single value has to be broadcast.
            if (vl == 0 && vn >= 1) {
                // V2-32, V3-32, V4-32: the first fields are copied as they are.
                const uint32_t n = bpv;
                for (uint32_t k = 0; k < num; ++k) {
                    std::memcpy(mem + size_t{(address + k) & 0x3FF} * 16, data + size_t{k} * n, n);
                }
                return dataBytes;
            }
            if (vl == 2 && vn == 3) {
                for (uint32_t k = 0; k < num; ++k) {
                    uint32_t w[4];
                    const uint8_t* src = data + size_t{k} * 4;
                    for (int i = 0; i < 4; ++i) {
                        w[i] = usn ? uint32_t{src[i]}
                                   : static_cast<uint32_t>(
                                         static_cast<int32_t>(static_cast<int8_t>(src[i])));
                    }
                    std::memcpy(mem + size_t{(address + k) & 0x3FF} * 16, w, 16);
                }
                return dataBytes;
            }
            // Keys 0x1 to 0x3 and 0xB have returned above and vl 3 is not simple, so 0xA is the
            // only key that reaches the default.
            switch ((vl << 2) | vn) {
            case 0x0:
                plainUnpack<0, 0>(mem, address, data, num, usn);
                break;
            case 0x4:
                plainUnpack<1, 0>(mem, address, data, num, usn);
                break;
            case 0x5:
                plainUnpack<1, 1>(mem, address, data, num, usn);
                break;
            case 0x6:
                plainUnpack<1, 2>(mem, address, data, num, usn);
                break;
            case 0x7:
                plainUnpack<1, 3>(mem, address, data, num, usn);
                break;
            case 0x8:
                plainUnpack<2, 0>(mem, address, data, num, usn);
                break;
            case 0x9:
                plainUnpack<2, 1>(mem, address, data, num, usn);
                break;
            default: // V3-8
                plainUnpack<2, 2>(mem, address, data, num, usn);
                break;
            }
            return dataBytes;
        }

        const bool v45 = vl == 3 && vn == 3;
        // Mode 3 adds nothing and behaves like mode 0 in this loop.
        const bool addRowMode = r.mode == 1 || r.mode == 2;
        uint32_t source = 0;
        for (uint32_t g = 0; g < num; ++g) {
            const uint32_t c = g % wl;
            const bool hasData = cl >= wl || c < cl;
            const uint32_t dest = cl >= wl ? c + cl * (g / wl) : g;
            uint8_t* quad = mem + size_t{(address + dest) & 0x3FF} * 16;
            // The old quadword is read first because protected fields, and fields the format does
            // not supply, are written back from it.
            uint32_t orig[4];
            std::memcpy(orig, quad, 16);
            uint32_t value[4] = {orig[0], orig[1], orig[2], orig[3]};
            bool supplies = false;
            if (hasData) {
                const uint8_t* src = data + size_t{source++} * bpv;
                // An undefined format with a mask or an adding mode falls through with supplies
                // false: it uses up its source vector, but value still holds the old memory words.
                if (vl == 3 && !v45) {
                    if (!maskFlag && (r.mode == 0 || r.mode == 3)) {
                        // Undefined formats copy their raw bytes.
                        std::memcpy(quad, src, bpv);
                        continue;
                    }
                } else {
                    uint32_t s[4];
                    int fields = 0;
                    decodeVector(vl, vn, usn, src, s, &fields);
                    for (int i = 0; i < fields; ++i) {
                        value[i] = s[i];
                    }
                    supplies = true;
                }
            }
            // V4-5 fields are excluded, so the row registers are not added to them even in modes 1
            // and 2.
            const bool addRow = hasData && supplies && !v45 && addRowMode;
            // The mask has one byte for each of the first four writes in a cycle, and later writes
            // reuse the last byte. Write 1, field 2 reads the two bits at shift 8 + 4 = 12.
            const uint32_t maskShift = 8 * std::min<uint32_t>(c, 3);
            for (int f = 0; f < 4; ++f) {
                const uint32_t m = maskFlag ? (r.mask >> (maskShift + 2 * f)) & 3 : 0;
                uint32_t out;
                switch (m) {
                case 0:
                    // A filling write has no vector of its own, so its unmasked fields come from
                    // the row registers.
                    if (!hasData) {
                        out = r.row[f];
                    } else {
                        out = value[f];
                        if (addRow) {
                            out += r.row[f];
                            // Mode 2 keeps the sum in the row register, so values accumulate: a
                            // row of 10 with inputs 1 and 2 writes 11, then 13. Fields masked with
                            // 1, 2 or 3 do not reach this step and leave their row alone.
                            if (r.mode == 2) {
                                r.row[f] = out;
                            }
                        }
                    }
                    break;
                case 1:
                    out = r.row[f];
                    break;
                case 2:
                    // The column register is chosen by the write's position in the cycle, not by
                    // the field, so one write uses the same value for its masked fields.
                    out = r.col[std::min<uint32_t>(c, 3)];
                    break;
                default:
                    out = orig[f];
                    break;
                }
                value[f] = out;
            }
            std::memcpy(quad, value, 16);
        }
        return dataBytes;
    }
}

// Runs one block of codes. Register values and an unfinished IMAGE transfer carry over to the next
// call; a code whose operands are cut off does not, and it ends the block.
template <bool Vif1> void PS2Memory::processVifData(const uint8_t* d, uint32_t n) {
    if (d == nullptr) {
        return;
    }
    VifRegisters& r = Vif1 ? vif1Regs_ : vif0Regs_;
    uint32_t p = 0;
    // p must never pass n, since the unsigned difference would wrap. The branches below compare n
    // - p with their operand size before they advance; one to three trailing bytes are ignored.
    while (n - p >= 4) {
        if constexpr (Vif1) {
            if (directRemaining_ != 0) {
                // The rest of an IMAGE transfer that a DIRECT cut short goes
                // out as IMAGE packets of their own.
                if (n - p < 16) {
                    return;
                }
                const uint32_t count = std::min((n - p) / 16, directRemaining_);
                thread_local std::vector<uint8_t> packet;
                packet.resize((size_t{count} + 1) * 16);
                // The new tag has NLOOP equal to count and the IMAGE format in bits 58-59.
                // walkDirectTags limits the remainder to 15 bits, so count cannot spill into the
                // flag bits.
                uint64_t tag = count | (2ull << 58);
                if (count == directRemaining_) {
                    // End of packet is set just on the part that completes the transfer, so a
                    // transfer split over several blocks still ends once.
                    tag |= 0x8000;
                }
                const uint64_t zero = 0;
                std::memcpy(packet.data(), &tag, 8);
                std::memcpy(packet.data() + 8, &zero, 8);
                std::memcpy(packet.data() + 16, d + p, size_t{count} * 16);
                notifyVifObserver(VifEvent::path2);
                // The flag is copied before the reset below, because the last part must still go
                // out with the kind of the DIRECT that began it.
                const bool hl = directRemainingHl_;
                directRemaining_ -= count;
                if (directRemaining_ == 0) {
                    directRemainingHl_ = false;
                }
                p += count * 16;
                submitGifPacket(2, packet.data(), static_cast<uint32_t>(packet.size()), true, hl);
                continue;
            }
        }
        const uint32_t code = load32(d + p);
        p += 4;
        // Stored before the code is handled: unpack and the MPG case take their count from r.num.
        r.code = code;
        r.num = (code >> 16) & 0xFF;
        if (code & 0x80000000u) {
            // The interrupt bit is just recorded in the status; the code itself still runs.
            r.stat |= vifStatInt;
        }
        const uint32_t cmd = (code >> 24) & 0x7F;
        const uint32_t imm = code & 0xFFFF;
        if (cmd >= 0x60) {
            bool stop = false;
            const uint32_t used = unpack<Vif1>(r, code, d + p, n - p, &stop);
            if (stop) {
                // The data was too short to decode, so what is left cannot be read as codes
                // either.
                return;
            }
            p += used;
            continue;
        }
        switch (cmd) {
        case cmdNop:
            break;
        case cmdStcycl:
            // The low byte is CL and the next one WL, the layout unpack reads back.
            r.cycle = imm;
            break;
        case cmdItop:
            // ITOPS is a pending value: a microprogram sees it once MSCAL, MSCALF or MSCNT copies
            // it to ITOP.
            r.itops = imm & 0x3FF;
            break;
        case cmdStmod:
            r.mode = imm & 3;
            break;
        case cmdMark:
            r.mark = imm;
            r.stat |= vifStatMrk;
            break;
        // The flush codes wait for nothing in this loop; on VIF1 they are reported to the
        // observer.
        case cmdFlushe:
        case cmdFlush:
        case cmdFlusha:
            if constexpr (Vif1) {
                notifyVifObserver(VifEvent::flush);
            }
            break;
        case cmdStmask:
            if (n - p < 4) {
                return;
            }
            r.mask = load32(d + p);
            p += 4;
            break;
        case cmdStrow:
        case cmdStcol:
            if (n - p < 16) {
                return;
            }
            std::memcpy(cmd == cmdStrow ? r.row : r.col, d + p, 16);
            p += 16;
            break;
        case cmdMpg: {
            // NUM counts eight-byte instructions, and 0 stands for 256, or 2048 bytes.
            const uint32_t size = (r.num != 0 ? r.num : 256) * 8;
            if (n - p < size) {
                return;
            }
            const uint32_t blockSize = Vif1 ? vu1MemorySize : vu0MemorySize;
            uint8_t* micro = Vif1 ? vu1Micro_ : vu0Micro_;
            // Without micro memory the program is skipped, not treated as an error, and p still
            // moves past it.
            if (micro != nullptr) {
                if constexpr (Vif1) {
                    notifyVifObserver(VifEvent::mpg);
                }
                // The immediate counts instructions; the mask keeps the byte offset within 0x3FF8
                // on VU1 and 0xFF8 on VU0.
                uint32_t at = (imm & (Vif1 ? 0x7FFu : 0x1FFu)) * 8;
                uint32_t done = 0;
                while (done < size) {
                    // An upload that reaches the end of micro memory goes on at offset 0, so one
                    // program may need several copies. The wrap by mask relies on blockSize being
                    // a power of two.
                    const uint32_t chunk = std::min(size - done, blockSize - at);
                    std::memcpy(micro + at, d + p + done, chunk);
                    done += chunk;
                    at = (at + chunk) & (blockSize - 1);
                }
                // Counts uploads that reached micro memory. The relaxed increment does not order
                // the copied bytes for another thread.
                memoryStats_[static_cast<int>(Vif1 ? MemoryStat::vu1MicroGeneration
                                                   : MemoryStat::vu0MicroGeneration)]
                    .fetch_add(1, std::memory_order_relaxed);
            }
            p += size;
            break;
        }
        default:
            if constexpr (!Vif1) {
                // Codes VIF0 does not know end its block.
                return;
            } else {
                switch (cmd) {
                // Restarts double buffering: TOPS goes back to BASE and DBF is cleared, so the
                // next microprogram start switches to BASE + OFST.
                case cmdOffset:
                    r.ofst = imm & 0x3FF;
                    r.tops = r.base & 0x3FF;
                    r.stat &= ~vifStatDbf;
                    break;
                case cmdBase:
                    r.base = imm & 0x3FF;
                    break;
                case cmdMskpath3: {
                    const bool wasMasked = path3Masked_;
                    path3Masked_ = (imm & 0x8000) != 0;
                    // Held PATH3 data is released just on the change from masked to unmasked;
                    // repeating either setting releases nothing.
                    if (wasMasked && !path3Masked_) {
                        flushHeldPath3(true);
                    }
                    break;
                }
                case cmdMscal:
                case cmdMscalf:
                case cmdMscnt: {
                    // TOP must take TOPS before the switch, since it names the buffer just filled.
                    // With BASE 0 and OFST 0x100, the first start after OFFSET runs with TOP 0 and
                    // sets TOPS to 0x100; the second runs with 0x100 and returns TOPS to 0.
                    r.top = r.tops & 0x3FF;
                    r.itop = r.itops & 0x3FF;
                    r.tops = ((r.stat & vifStatDbf) ? r.base : r.base + r.ofst) & 0x3FF;
                    // Toggled after TOPS is worked out, because that choice depends on the old
                    // bit.
                    r.stat ^= vifStatDbf;
                    // MSCNT carries no start address and uses the continue callback. The buffers
                    // switch even when no callback is set.
                    if (cmd == cmdMscnt) {
                        if (vu1ContinueCallback_) {
                            vu1ContinueCallback_(r.top, r.itop);
                        }
                    } else if (vu1StartCallback_) {
                        // The immediate counts instructions, so it is multiplied by 8 to give a
                        // byte address.
                        vu1StartCallback_(imm * 8, r.top, r.itop);
                    }
                    break;
                }
                case cmdDirect:
                case cmdDirectHl: {
                    // A count of 0 stands for 65536 quadwords, or 1 MiB.
                    uint32_t q = imm != 0 ? imm : 65536;
                    const uint32_t whole = (n - p) / 16;
                    const bool cut = whole < q;
                    if (cut) {
                        q = whole;
                    }
                    if (q != 0) {
                        const bool hl = cmd == cmdDirectHl;
                        notifyVifObserver(VifEvent::path2);
                        submitGifPacket(2, d + p, q * 16, true, hl);
                        // Runs even when the DIRECT was complete, since its last IMAGE tag may ask
                        // for more than the DIRECT carried. The bytes that follow are then sent as
                        // image data before any further code is read.
                        walkDirectTags(d + p, q * 16, hl);
                    }
                    p += q * 16;
                    if (cut) {
                        // Fewer than 16 bytes are left at this point, and they are not read as
                        // codes.
                        return;
                    }
                    break;
                }
                // An unknown code on VIF1 takes just its own word, and reading goes on with the
                // next.
                default:
                    break;
                }
            }
            break;
        }
    }
}

// The template body lives in this source file, so both versions are instantiated here for callers
// in other translation units.
template void PS2Memory::processVifData<true>(const uint8_t*, uint32_t);
template void PS2Memory::processVifData<false>(const uint8_t*, uint32_t);

} // namespace veskar2
