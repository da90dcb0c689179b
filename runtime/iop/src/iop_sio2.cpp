/*
 * Emulates the SIO2 serial port with a memory card and a pad behind it. Bytes arriving through the
 * data register or DMA are gathered by feedByte into a command, whose length and port come from
 * the send3 table. The command runs as soon as its last byte is in, and the answer queues up in
 * response_ for readData or dmaRead. The control register merely clears queues and raises the
 * interrupt. A new command list has to begin with a write to the first send3 entry, which rewinds
 * the transfer state. Card images are held in memory and each change is written through to the
 * file.
 */
#include "iop_sio2.h"
#include "platform/log.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace plexo::iop::detail {
namespace {

namespace log = veskar2::log;

// send3 is a table of 16 words, one per transfer. The send12 window holds four pairs of words,
// with send1 at the lower address of each pair.
constexpr uint32_t send3Base = 0x1F808200;
constexpr uint32_t send12Base = 0x1F808240;
constexpr uint32_t dataIn = 0x1F808260;
constexpr uint32_t dataOut = 0x1F808264;
constexpr uint32_t ctrlRegister = 0x1F808268;
constexpr uint32_t recv1Register = 0x1F80826C;
constexpr uint32_t recv2Register = 0x1F808270;
constexpr uint32_t recv3Register = 0x1F808274;
constexpr uint32_t extraRegister0 = 0x1F808278;
constexpr uint32_t extraRegister1 = 0x1F80827C;
constexpr uint32_t istatRegister = 0x1F808280;

} // namespace

IopSio2::~IopSio2() {
    closeSlot(cards_[0]);
    closeSlot(cards_[1]);
}

uint32_t IopSio2::readRegister(uint32_t address) {
    if (address >= send3Base && address < send3Base + 64)
        return send3_[(address - send3Base) / 4];
    if (address >= send12Base && address < send12Base + 32) {
        const uint32_t k = (address - send12Base) / 8;
        // Address 0x1F80824C is 12 bytes in: pair 1, second word, so send2_[1].
        return (address - send12Base) % 8 == 0 ? send1_[k] : send2_[k];
    }
    switch (address) {
    case dataOut:
        // Reading this register has a side effect: it removes a byte from the response queue.
        return readData();
    case ctrlRegister:
        return ctrl_;
    case recv1Register:
        return recv1_;
    case recv2Register:
        return recv2_;
    case recv3Register:
        return recv3_;
    case extraRegister0:
        return extra_[0];
    case extraRegister1:
        return extra_[1];
    case istatRegister:
        return istat_;
    default:
        return 0;
    }
}

// Also clears the status in recv1_, which executePad builds on from one transfer to the next.
// Responses not yet read stay queued.
void IopSio2::restartTransfers() {
    inTransfer_ = skipTransfer_ = false;
    transferIndex_ = transferLength_ = blockSize_ = 0;
    command_.clear();
    recv1_ = 0;
}

// Returns true when the caller has an interrupt to raise, which can happen only on a control
// register write.
bool IopSio2::writeRegister(uint32_t address, uint32_t value) {
    if (address >= send3Base && address < send3Base + 64) {
        send3_[(address - send3Base) / 4] = value;
        if (address == send3Base)
            restartTransfers();
        return false;
    }
    if (address >= send12Base && address < send12Base + 32) {
        const uint32_t k = (address - send12Base) / 8;
        ((address - send12Base) % 8 == 0 ? send1_ : send2_)[k] = value;
        return false;
    }
    switch (address) {
    case dataIn:
        feedByte(static_cast<uint8_t>(value));
        return false;
    case ctrlRegister:
        ctrl_ = value;
        // Either bit empties both queues. The transfer index is left as it is; that is rewound
        // through send3.
        if (value & 0xC) {
            command_.clear();
            response_.clear();
        }
        if (value & 1) {
            // An interrupt is raised only when the status goes from clear to set. Until the guest
            // acknowledges the last one, further starts stay silent.
            if (istat_ == 0)
                irqPending_ = true;
            istat_ |= 1;
        }
        return takeIrqPending();
    case recv1Register:
        recv1_ = value;
        return false;
    case recv2Register:
        recv2_ = value;
        return false;
    case recv3Register:
        recv3_ = value;
        return false;
    case extraRegister0:
        extra_[0] = value;
        return false;
    case extraRegister1:
        extra_[1] = value;
        return false;
    case istatRegister:
        // Writing a 1 clears that status bit, so writing 1 back acknowledges the interrupt and
        // lets the next start raise another.
        istat_ &= ~value;
        return false;
    default:
        return false;
    }
}

uint8_t IopSio2::readData() {
    // An empty queue reads as 0xFF, so dmaRead fills its whole buffer even when the answer is
    // shorter.
    if (response_.empty())
        return 0xFF;
    const uint8_t value = response_.front();
    response_.pop_front();
    return value;
}

void IopSio2::writeData(uint8_t value) {
    feedByte(value);
}

void IopSio2::dmaWrite(const uint8_t* bytes, uint32_t count, uint32_t blockSize) {
    // A non-zero block size stays in force for later bytes, including those from the data
    // register, until it is set again or the list restarts.
    blockSize_ = blockSize;
    for (uint32_t i = 0; i < count; ++i)
        feedByte(bytes[i]);
}

void IopSio2::dmaRead(uint8_t* buffer, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        buffer[i] = readData();
}

bool IopSio2::takeIrqPending() {
    // Reading consumes the flag, so one interrupt is reported once, either here or by the register
    // write that caused it.
    const bool pending = irqPending_;
    irqPending_ = false;
    return pending;
}

void IopSio2::setCardImagePath(uint32_t port, const std::string& path) {
    IopMemoryCardSlot& slot = cards_[port & 1];
    // Setting the same path again keeps the open file, and it also keeps openFailed, so a failed
    // image is not retried. A different path closes the slot and allows a new attempt.
    if (path == slot.imagePath)
        return;
    closeSlot(slot);
    slot.imagePath = path;
    slot.openFailed = false;
}

// Resets the port and the pad but not the card slots, whose files stay open with their images
// loaded.
void IopSio2::reset() {
    std::fill(std::begin(send3_), std::end(send3_), 0);
    std::fill(std::begin(send1_), std::end(send1_), 0);
    std::fill(std::begin(send2_), std::end(send2_), 0);
    ctrl_ = 0x3BC;
    recv1_ = 0;
    recv2_ = 0xF;
    recv3_ = 0;
    extra_[0] = extra_[1] = 0;
    istat_ = 0;
    irqPending_ = false;
    response_.clear();
    command_.clear();
    port_ = 0;
    transferIndex_ = transferLength_ = blockSize_ = 0;
    inTransfer_ = skipTransfer_ = false;
    pad_ = IopPadState{};
}

void IopSio2::feedByte(uint8_t value) {
    if (!inTransfer_) {
        // The send3 table has 16 entries, so bytes after the sixteenth transfer are dropped until
        // the list restarts.
        if (transferIndex_ > 15)
            return;
        // Bit 0 picks the port and the ten bits from bit 8 give the length: 0x0901 means port 1
        // and 9 bytes.
        const uint32_t parameters = send3_[transferIndex_];
        port_ = parameters & 1;
        transferLength_ = (parameters >> 8) & 0x3FF;
        inTransfer_ = true;
        // A zero length ends the list. inTransfer_ stays set, so each following byte is swallowed
        // until restartTransfers runs.
        skipTransfer_ = transferLength_ == 0;
        command_.clear();
    }
    if (skipTransfer_)
        return;
    command_.push_back(value);
    // In block mode a command fills a whole block, padding included, and the length from send3
    // matters only for being zero or not.
    const uint32_t wanted = blockSize_ != 0 ? blockSize_ : transferLength_;
    if (command_.size() < wanted)
        return;
    ++transferIndex_;
    inTransfer_ = false;
    execute();
    // Zeros round the answer up so that the next one starts on a block boundary. A 134-byte answer
    // with 144-byte blocks gets 10 of them.
    if (blockSize_ != 0)
        while (response_.size() % blockSize_ != 0)
            response_.push_back(0);
}

void IopSio2::execute() {
    const uint8_t device = command_.front();
    if (device == 0x81) {
        executeCard();
    } else if (device == 0x01) {
        executePad();
    } else {
        // No such device: the status says so and each byte sent is answered with 0xFF, which keeps
        // the response as long as the command.
        recv1_ = 0x1D100;
        for (size_t i = 0; i < command_.size(); ++i)
            response_.push_back(0xFF);
    }
    command_.clear();
}

void IopSio2::closeSlot(IopMemoryCardSlot& slot) {
    if (slot.file)
        std::fclose(slot.file);
    slot.file = nullptr;
    slot.image.clear();
    slot.openPath.clear();
}

bool IopSio2::openImage(IopMemoryCardSlot& slot) {
    namespace fs = std::filesystem;
    // Clearing the slot first means a failure below leaves the image empty, and executeCard takes
    // an empty image as no card.
    closeSlot(slot);
    const fs::path path(slot.imagePath);
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) {
        std::FILE* created = std::fopen(slot.imagePath.c_str(), "wb");
        if (!created)
            return false;
        // A new card starts fully erased, with every byte 0xFF. Programming can only clear bits,
        // so this is the state that accepts any data.
        const std::vector<uint8_t> erased(imageBytes, 0xFF);
        const bool written = std::fwrite(erased.data(), 1, erased.size(), created) == erased.size();
        if (std::fclose(created) != 0 || !written)
            return false;
    } else if (fs::is_directory(status)) {
        return false;
    }
    // Opened for update, since the writes change parts of the file in place and "wb" would cut it
    // to nothing.
    slot.file = std::fopen(slot.imagePath.c_str(), "r+b");
    if (!slot.file)
        return false;
    slot.image.assign(imageBytes, 0xFF);
    const size_t got = std::fread(slot.image.data(), 1, slot.image.size(), slot.file);
    (void)got; // a shorter file leaves the rest erased
    slot.openPath = slot.imagePath;
    slot.terminator = 0x55;
    slot.offset = 0;
    return true;
}

// Copies one changed range of the image to the same offset in the file. Flushing each time hands
// the data to the system without waiting for the slot to close. If the seek fails, the change
// stays in memory only.
void IopSio2::writeThrough(IopMemoryCardSlot& slot, uint64_t from, uint64_t length) {
    if (!slot.file || length == 0)
        return;
    if (std::fseek(slot.file, static_cast<long>(from), SEEK_SET) == 0) {
        std::fwrite(slot.image.data() + from, 1, length, slot.file);
        std::fflush(slot.file);
    }
}

void IopSio2::executeCard() {
    IopMemoryCardSlot& slot = cards_[port_];
    // The image is opened on the first command that reaches the card. A failure is remembered, so
    // the file is not tried and the message not printed again for each command.
    if (slot.image.empty() && !slot.imagePath.empty() && !slot.openFailed && !openImage(slot)) {
        slot.openFailed = true;
        log::print(log::blocks::iop,
                   "could not open or create memory card image %s; check the folder "
                   "exists and is writable. Slot 1 reads as empty.\n",
                   slot.imagePath.c_str());
    }
    const bool loaded = !slot.image.empty();
    recv1_ = loaded ? 0x1100 : 0x1D100;
    command_.pop_front();
    const uint8_t c = command_.empty() ? 0 : command_.front();
    if (!command_.empty())
        command_.pop_front();
    std::vector<uint8_t> answer;
    answer.reserve(300);
    answer.push_back(loaded ? 0x00 : 0xFF);
    answer.push_back(loaded ? 0x00 : 0xFF);
    // Missing parameter bytes read as 0, so a short command can't run past the queue.
    auto parameter = [this]() -> uint8_t {
        if (command_.empty())
            return 0;
        const uint8_t b = command_.front();
        command_.pop_front();
        return b;
    };
    // Pads the answer with zeros to n bytes in total, the last two being 0x2B and the terminator.
    // With the default terminator, endWith(4) gives 00 00 2B 55.
    auto endWith = [&](size_t n) {
        while (answer.size() < n - 2)
            answer.push_back(0x00);
        answer.push_back(0x2B);
        answer.push_back(slot.terminator);
    };
    if (!loaded) {
        // The two bytes already in the answer stand for the device and command bytes, so a command
        // of two bytes or more gets an answer of its own length.
        for (size_t i = 0; i < command_.size(); ++i)
            answer.push_back(0xFF);
        response_.insert(response_.end(), answer.begin(), answer.end());
        return;
    }
    const uint64_t size = slot.image.size();
    switch (c) {
    case 0x11:
    case 0x12:
    case 0x81:
        endWith(4);
        break;
    case 0x21:
    case 0x22:
    case 0x23: {
        uint64_t page = 0;
        // The page number comes low byte first: 10 02 00 00 is page 0x210, or 528.
        for (int i = 0; i < 4; ++i)
            page |= uint64_t{parameter()} << (8 * i);
        // The byte after the page number is taken off the queue and not checked.
        parameter();
        // In 64 bits: a page number near 2^32 lies past the image instead of
        // wrapping onto a real page.
        slot.offset = page * pageBytes;
        endWith(9);
        break;
    }
    case 0x26: {
        const uint8_t cardIdentity[8] = {0x00, 0x02, 0x10, 0x00, 0x00, 0x40, 0x00, 0x00};
        answer.push_back(0x2B);
        // Data in card answers is followed by the XOR of its bytes. For these eight it is 02 ^ 10
        // ^ 40 = 52 in hex.
        uint8_t x = 0;
        for (uint8_t b : cardIdentity) {
            answer.push_back(b);
            x ^= b;
        }
        answer.push_back(x);
        answer.push_back(slot.terminator);
        break;
    }
    case 0x27:
        // The new terminator already closes this answer, and later ones use it until it is changed
        // or the image is reopened.
        slot.terminator = parameter();
        answer.push_back(0x00);
        answer.push_back(0x2B);
        answer.push_back(slot.terminator);
        break;
    case 0x28:
        answer.push_back(0x2B);
        answer.push_back(slot.terminator);
        answer.push_back(slot.terminator);
        break;
    case 0x42: {
        answer.push_back(0x00);
        answer.push_back(0x2B);
        const uint8_t n = parameter();
        uint8_t x = 0;
        // Tracks the range of image bytes touched, so only that part goes to the file. changedTo
        // stays 0 when the whole write falls past the end.
        uint64_t changedFrom = ~0ull, changedTo = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t b = parameter();
            answer.push_back(0x00);
            x ^= b;
            const uint64_t at = slot.offset + i;
            if (at < size) {
                // Programming flash can clear bits but not set them: 0xF0 programmed with 0x3C
                // becomes 0x30. A page has to be erased before it can take arbitrary data.
                slot.image[at] &= b;
                changedFrom = std::min(changedFrom, at);
                changedTo = at + 1;
            }
        }
        if (changedTo > 0)
            writeThrough(slot, changedFrom, changedTo - changedFrom);
        // The offset moves on by the full count, so one page can be written or read in several
        // commands after a single page selection.
        slot.offset += n;
        answer.push_back(x);
        answer.push_back(slot.terminator);
        break;
    }
    case 0x43: {
        const uint8_t n = parameter();
        answer.push_back(0x00);
        answer.push_back(0x2B);
        uint8_t x = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t at = slot.offset + i;
            // Bytes past the end of the image read as erased.
            const uint8_t b = at < size ? slot.image[at] : 0xFF;
            answer.push_back(b);
            x ^= b;
        }
        slot.offset += n;
        answer.push_back(x);
        answer.push_back(slot.terminator);
        break;
    }
    case 0x82: {
        // Erasing starts at the selected offset and is cut short at the end of the image. The
        // offset itself does not move, and an offset past the end changes nothing but is still
        // answered.
        if (slot.offset < size) {
            const uint64_t length =
                std::min<uint64_t>(uint64_t{pageBytes} * pagesPerBlock, size - slot.offset);
            std::fill_n(slot.image.begin() + static_cast<std::ptrdiff_t>(slot.offset), length,
                        0xFF);
            writeThrough(slot, slot.offset, length);
        }
        endWith(4);
        break;
    }
    default:
        break;
    }
    response_.insert(response_.end(), answer.begin(), answer.end());
}

void IopSio2::executePad() {
    // Status bit 0x100 is flipped by each pad transfer, and 0x200 is set whenever it goes off.
    // After a restart the first transfer gives 0x1100 and the second 0x1200.
    if (recv1_ & 0x100) {
        recv1_ &= ~0x100u;
        recv1_ |= 0x200;
    } else {
        recv1_ |= 0x100;
    }
    recv1_ |= 0x1000;
    response_.push_back(0xFF);
    command_.pop_front();
    // No pad is attached to the second port: extra status bits are set and each byte is answered
    // with 0xFF.
    if (port_ == 1) {
        recv1_ |= 0x2D000;
        for (size_t i = 0; i < command_.size(); ++i)
            response_.push_back(0xFF);
        return;
    }
    const size_t remaining = command_.size();
    // Gives -1 for a byte that was not sent, which keeps it distinct from a real 0. The device
    // byte is already gone, so index 0 is the command.
    auto at = [this](size_t i) -> int { return i < command_.size() ? command_[i] : -1; };
    const uint8_t k = command_.empty() ? 0 : command_.front();
    const int x2 = remaining >= 3 ? at(2) : -1;
    // Configuration mode hides the other states, and pressure counts only while the pad is analog.
    const uint8_t mode = pad_.configuration ? 0xF3
                         : !pad_.analog     ? 0x41
                         : pad_.pressure    ? 0x79
                                            : 0x73;
    std::vector<uint8_t> answer;
    answer.reserve(64);
    answer.push_back(mode);
    answer.push_back(0x5A);
    // Reports an idle pad: button bits are 0 when pressed, so 0xFF means none, and 0x7F is a
    // centred stick. The length follows the mode: 2 bytes for digital, 6 for analog or
    // configuration, 18 with pressure.
    auto buttons = [&] {
        answer.push_back(0xFF);
        answer.push_back(0xFF);
        if (pad_.analog || pad_.configuration)
            answer.insert(answer.end(), {0x7F, 0x7F, 0x7F, 0x7F});
        if (pad_.pressure && !pad_.configuration)
            for (int i = 0; i < 12; ++i)
                answer.push_back(0x00);
    };
    auto six = [&](std::initializer_list<uint8_t> bytes) {
        answer.insert(answer.end(), bytes.begin(), bytes.end());
    };
    // Outside configuration mode any command except 0x43 gets the plain button report, so the
    // cases in the switch take effect only after 0x43 has entered that mode.
    if (k == 0x42 || (!pad_.configuration && k != 0x43)) {
        buttons();
    } else if (k == 0x43) {
        if (pad_.configuration)
            six({0, 0, 0, 0, 0, 0});
        else
            buttons();
        // Applied after the mode byte was chosen, so the switch shows from the next answer on. A
        // digital pad sent 43 00 01 still answers 0x41, then 0xF3 to the following command.
        pad_.configuration = x2 == 1;
    } else {
        switch (k) {
        case 0x40:
            six({0x00, 0x00, 0x02, 0x00, 0x00, 0x5A});
            break;
        case 0x41:
            if (pad_.analog)
                six({0xFF, 0xFF, 0x03, 0x00, 0x00, 0x5A});
            else
                six({0, 0, 0, 0, 0, 0});
            break;
        case 0x44:
            pad_.analog = x2 == 1;
            // Leaving analog drops pressure as well. Command 0x4F turns pressure on only for an
            // analog pad, so the two stay consistent.
            if (!pad_.analog)
                pad_.pressure = false;
            six({0, 0, 0, 0, 0, 0});
            break;
        case 0x45:
            six({0x03, 0x02, static_cast<uint8_t>(pad_.analog ? 1 : 0), 0x02, 0x01, 0x00});
            break;
        case 0x46:
            if (x2 > 0)
                six({0x00, 0x00, 0x01, 0x01, 0x01, 0x14});
            else
                six({0x00, 0x00, 0x01, 0x02, 0x00, 0x0A});
            break;
        case 0x47:
            six({0x00, 0x00, 0x02, 0x00, 0x01, 0x00});
            break;
        case 0x4C:
            if (x2 > 0)
                six({0x00, 0x00, 0x00, 0x07, 0x00, 0x00});
            else
                six({0x00, 0x00, 0x00, 0x04, 0x00, 0x00});
            break;
        case 0x4D:
            // The old map is answered before the new one is stored, so the guest sees the previous
            // setting. Bytes missing from the command are stored as 0.
            answer.insert(answer.end(), pad_.actuatorMap, pad_.actuatorMap + 6);
            for (size_t i = 0; i < 6; ++i) {
                const int b = at(2 + i);
                pad_.actuatorMap[i] = b < 0 ? 0 : static_cast<uint8_t>(b);
            }
            break;
        case 0x4F:
            pad_.pressure = pad_.analog;
            six({0x00, 0x00, 0x00, 0x00, 0x00, 0x5A});
            break;
        default:
            six({0, 0, 0, 0, 0, 0});
            break;
        }
    }
    // Cut or padded to the bytes left after the device byte. With the 0xFF queued above, a 9-byte
    // command gets exactly 9 bytes back.
    answer.resize(remaining, 0);
    response_.insert(response_.end(), answer.begin(), answer.end());
    command_.clear();
}

} // namespace plexo::iop::detail
