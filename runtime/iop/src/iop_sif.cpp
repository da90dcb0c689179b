/*
 * Answers the guest's sifcmd and sifman calls by index and runs EE RPCs against the servers guests
 * have registered. Registration stores a server under its sid; deliverRpc later finds it, copies
 * the request into IOP RAM, calls the guest function and copies the reply back to the EE. Commands
 * and DMA lists are carried out before the guest call returns, so a transfer id is just a receipt,
 * with 0 meaning failure. A small log of recent RPCs sits outside the class and outlives reset.
 */
#include "iop_sif.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace plexo::iop::detail {
namespace {

// The most recent RPCs, for the thread manager's description.
struct RecentRpc {
    uint32_t sid = 0;
    uint32_t function = 0;
    uint64_t count = 0;
};
constexpr size_t recentRpcSlots = 24;
RecentRpc recentRpcs[recentRpcSlots];
// Counts slots ever filled and is not reduced modulo the ring size, so it gives both the next slot
// and how much of the ring is valid.
uint64_t recentRpcWritten = 0;

void noteRpc(uint32_t sid, uint32_t function) {
    if (recentRpcWritten > 0) {
        RecentRpc& newest = recentRpcs[(recentRpcWritten - 1) % recentRpcSlots];
        // A run of identical RPCs shares one slot, so polling one function does not push out the
        // rest. The same pair seen again after a different RPC takes a new slot.
        if (newest.sid == sid && newest.function == function) {
            ++newest.count;
            return;
        }
    }
    recentRpcs[recentRpcWritten % recentRpcSlots] = {sid, function, 1};
    ++recentRpcWritten;
}

} // namespace

IopSif::IopSif(IopHost& host, IopMemory& memory, IopThreadman& threads)
    : host_(host), memory_(memory), threads_(threads) {
    servers_.rehash(8);
    servers_.max_load_factor(1.0f);
}

void IopSif::reset() {
    servers_.clear();
    nextTransferId_ = 1;
    sifInitialised_ = false;
}

// The first four arguments are in registers 4 to 7. Later ones are on the stack, above the 16
// bytes the MIPS calling convention reserves for those four, so argument 4 is read at sp + 16.
uint32_t IopSif::argument(const IopCpuState& cpu, uint32_t n) {
    return n < 4 ? cpu.gpr[4 + n] : memory_.read32(cpu.gpr[iopRegSp] + 4 * n);
}

uint32_t IopSif::takeTransferId() {
    const uint32_t id = nextTransferId_;
    // Wraps from 0x7FFFFFFF to 1, skipping 0, which sendCommand and setDma return on failure, and
    // values that are negative as a signed number.
    nextTransferId_ = id >= 0x7FFFFFFF ? 1 : id + 1;
    return id;
}

uint32_t IopSif::sendCommand(const IopCpuState& cpu) {
    const uint32_t cid = argument(cpu, 0);
    const uint32_t packet = argument(cpu, 1);
    const uint32_t psize = argument(cpu, 2);
    const uint32_t src = argument(cpu, 3);
    const uint32_t dest = argument(cpu, 4);
    const int32_t size = static_cast<int32_t>(argument(cpu, 5));
    // The lower bound leaves room for the 12 header bytes written below, and the upper bound is
    // the size of the local buffer.
    if (packet == 0 || psize < 16 || psize > 112 || !memory_.isRangeWritten(packet, psize))
        return 0;
    uint8_t buffer[112] = {};
    if (!memory_.readBlock(packet, buffer, psize))
        return 0;
    uint32_t dataSize = 0;
    // The extra data goes to the EE before the command is raised, so it is already in place when
    // the command is handled. A zero or negative size means a command without data.
    if (size > 0) {
        if (src == 0 || dest == 0 || !memory_.isRangeWritten(src, static_cast<uint32_t>(size)))
            return 0;
        std::vector<uint8_t> data(static_cast<size_t>(size));
        if (!memory_.readBlock(src, data.data(), data.size()) ||
            !host_.writeEe(dest, data.data(), data.size()))
            return 0;
        dataSize = static_cast<uint32_t>(size);
    }
    // The header replaces the first 12 bytes of the local copy and leaves the guest's packet
    // alone. With 64 data bytes and a 24-byte packet the first word is 0x4018.
    const uint32_t header[3] = {dataSize << 8 | psize, dest, cid};
    std::memcpy(buffer, header, sizeof header);
    host_.sifCommand(cid, buffer, psize);
    return takeTransferId();
}

int32_t IopSif::getOtherData(const IopCpuState& cpu) {
    const uint32_t src = argument(cpu, 1);
    const uint32_t dest = argument(cpu, 2);
    const int32_t size = static_cast<int32_t>(argument(cpu, 3));
    if (size <= 0)
        return 0;
    // The IOP range bounds the copy before anything is sized from the
    // guest's length; the EE read then checks the EE range.
    const uint32_t phys = iopPhys(dest);
    if (phys >= iopRamBytes || uint64_t{phys} + static_cast<uint32_t>(size) > iopRamBytes)
        return -1;
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (!host_.readEe(src, data.data(), data.size()))
        return -1;
    return memory_.writeBlock(phys, data.data(), data.size()) ? 0 : -1;
}

bool IopSif::dispatchSifcmd(uint32_t index, IopCpuState& cpu) {
    // False tells the caller that this index is not handled here. Indexes in range without a case
    // of their own return 0 to the guest.
    if (index < 4 || index > 29)
        return false;
    uint32_t& v0 = cpu.gpr[iopRegV0];
    switch (index) {
    case 12:
    case 13:
        v0 = sendCommand(cpu);
        return true;
    case 17: {
        IopRpcServer server;
        server.serverData = argument(cpu, 0);
        server.sid = argument(cpu, 1);
        server.function = argument(cpu, 2);
        server.buffer = argument(cpu, 3);
        server.cancelFunction = argument(cpu, 4);
        server.cancelBuffer = argument(cpu, 5);
        server.queue = argument(cpu, 6);
        // The guest function is called later from outside the registering thread, so the global
        // pointer it needs is saved now.
        server.gp = cpu.gpr[iopRegGp];
        const IopThreadRecord* current = threads_.current();
        server.priority = current ? static_cast<int32_t>(current->priority) : -1;
        // Registering a sid again replaces the earlier server.
        servers_[server.sid] = server;
        if (server.serverData != 0) {
            memory_.write32(server.serverData + 32, server.sid);
            memory_.write32(server.serverData + 40, server.function);
            memory_.write32(server.serverData + 44, server.buffer);
        }
        v0 = server.serverData;
        return true;
    }
    case 19:
        v0 = argument(cpu, 0);
        return true;
    case 22:
        threads_.sleepCurrent(cpu);
        v0 = 0;
        return true;
    case 23:
        v0 = static_cast<uint32_t>(getOtherData(cpu));
        return true;
    case 24: {
        const uint32_t sd = argument(cpu, 0);
        // The map is keyed by sid, so finding a server by its data address takes a scan. It stops
        // at the first match, as the erased iterator can't be advanced.
        for (auto it = servers_.begin(); it != servers_.end(); ++it)
            if (it->second.serverData == sd) {
                servers_.erase(it);
                break;
            }
        v0 = 0;
        return true;
    }
    default:
        v0 = 0;
        return true;
    }
}

uint32_t IopSif::setDma(uint32_t transfers, uint32_t count) {
    if (transfers == 0 || count < 1 || count > 32)
        return 0;
    struct Transfer {
        uint32_t src, dest;
        int32_t size;
        uint32_t attribute;
    };
    // Each list entry is four consecutive words in IOP RAM, which matches the struct, so the list
    // is read in one block.
    std::vector<Transfer> list(count);
    if (!memory_.readBlock(transfers, list.data(), count * sizeof(Transfer)))
        return 0;
    std::vector<Transfer> kept;
    uint32_t largest = 0;
    for (const Transfer& t : list) {
        if (t.size <= 0)
            continue;
        if (!memory_.isRangeWritten(t.src, static_cast<uint32_t>(t.size)))
            return 0;
        kept.push_back(t);
        largest = std::max(largest, static_cast<uint32_t>(t.size));
    }
    std::vector<uint8_t> buffer(largest);
    // Reading each destination into scratch memory tests its EE range. Together with the source
    // checks above, this turns down a bad list before the first byte is written.
    for (const Transfer& t : kept)
        if (!host_.readEe(t.dest, buffer.data(), static_cast<uint32_t>(t.size)))
            return 0;
    for (const Transfer& t : kept)
        if (!memory_.readBlock(t.src, buffer.data(), static_cast<uint32_t>(t.size)) ||
            !host_.writeEe(t.dest, buffer.data(), static_cast<uint32_t>(t.size)))
            return 0;
    return takeTransferId();
}

bool IopSif::dispatchSifman(uint32_t index, IopCpuState& cpu) {
    uint32_t& v0 = cpu.gpr[iopRegV0];
    switch (index) {
    case 4:
    case 5:
        sifInitialised_ = true;
        v0 = 0;
        break;
    case 7:
        v0 = setDma(cpu.gpr[4], cpu.gpr[5]);
        break;
    case 8:
        // Index 7 has finished copying by the time it returns, so nothing is ever pending and the
        // answer is the same for any id.
        v0 = static_cast<uint32_t>(-1);
        break;
    case 29:
        v0 = sifInitialised_ ? 1 : 0;
        break;
    default:
        v0 = 0;
        break;
    }
    return true;
}

IopRpcReply IopSif::deliverRpc(const IopRpcRequest& request, IopGuestExecutor& executor) {
    const auto it = servers_.find(request.sid);
    if (it == servers_.end() || it->second.function == 0)
        return {};
    // A copy, because the guest function may register or remove servers while it runs, which could
    // invalidate the iterator.
    const IopRpcServer server = it->second;
    noteRpc(request.sid, request.function);
    if (request.sendSize != 0 && server.buffer != 0) {
        // A buffer given through a kernel segment is the same RAM.
        const uint32_t buffer = iopPhys(server.buffer);
        // Clamping first keeps the subtraction from wrapping: a buffer address beyond RAM gives a
        // room of 0 and no copy.
        const uint32_t room = iopRamBytes - std::min(buffer, iopRamBytes);
        const uint32_t n = std::min(request.sendSize, room);
        if (n > 0) {
            std::vector<uint8_t> data(n);
            if (host_.readEe(request.sendAddress, data.data(), n))
                memory_.writeBlock(buffer, data.data(), n);
        }
    }
    uint32_t reply = static_cast<uint32_t>(executor.call(
        server.function, request.function, server.buffer, request.sendSize, 0, server.gp));
    // A guest function that returns 0 has its receive buffer sent back as the reply.
    if (reply == 0)
        reply = server.buffer;
    const uint32_t p = iopPhys(reply);
    if (request.receiveAddress != 0 && request.receiveSize != 0 && reply != 0 && p < iopRamBytes) {
        const uint32_t n = std::min(iopRamBytes - p, request.receiveSize);
        host_.writeEe(request.receiveAddress, memory_.ram() + p, n);
        // If the reply starts 16 bytes before the end of RAM and 64 are wanted, 16 are copied and
        // the other 48 cleared.
        if (n < request.receiveSize)
            host_.clearEe(request.receiveAddress + n, request.receiveSize - n);
    }
    IopRpcReply out;
    out.handled = 1;
    out.dataAddress = request.receiveAddress;
    out.signalIfNoWait = 1;
    out.signal = 1;
    out.status = 1;
    return out;
}

int32_t IopSif::serverPriority(uint32_t sid) const {
    const auto it = servers_.find(sid);
    // -1 also comes back for a server registered while no thread was current.
    return it == servers_.end() ? -1 : it->second.priority;
}

bool IopSif::hasServer(uint32_t sid) const {
    const auto it = servers_.find(sid);
    // The same test deliverRpc applies, so a sid stored with a null function counts as absent in
    // both.
    return it != servers_.end() && it->second.function != 0;
}

// Takes a physical start address, as the function addresses are converted before the comparison.
// The end is computed in 64 bits so it can't wrap, and a size of 0 drops nothing.
void IopSif::dropServersInRange(uint32_t start, uint32_t size) {
    for (auto it = servers_.begin(); it != servers_.end();) {
        const uint32_t function = iopPhys(it->second.function);
        if (function >= start && uint64_t{function} < uint64_t{start} + size)
            it = servers_.erase(it);
        else
            ++it;
    }
}

std::string IopSif::recentRpcText() {
    std::string text;
    const uint64_t n = std::min<uint64_t>(recentRpcWritten, recentRpcSlots);
    // Runs from oldest to newest: after 30 slots filled, k goes from 6 to 29. Sid 0x1234, function
    // 5, seen 3 times, prints as " 34:5#3".
    for (uint64_t k = recentRpcWritten - n; k < recentRpcWritten; ++k) {
        const RecentRpc& r = recentRpcs[k % recentRpcSlots];
        char piece[64];
        std::snprintf(piece, sizeof piece, " %x:%x#%llu", r.sid & 0xFF, r.function,
                      static_cast<unsigned long long>(r.count));
        text += piece;
    }
    return text;
}

} // namespace plexo::iop::detail
