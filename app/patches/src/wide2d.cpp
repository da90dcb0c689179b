/*
 * Narrows 2D drawing in GS packets so that a 4:3 picture keeps its proportions on a wider screen.
 * rewritePacket first lets Walk read the GIF tags, which updates the register state carried from
 * packet to packet and gathers path 2's primitives and scissors in per-thread scratch space.
 * Rewrite then sorts those primitives, picks an anchor for each and moves their X in a copy of the
 * packet; if there is nothing to change, the caller gets its own pointer back. The carried state
 * sits behind one mutex and is right only if packets arrive in drawing order. onVsync supplies the
 * clock by which a recognised HUD layout expires.
 */
#include "veskar2/wide2d.h"

#include "wide2d_tracking.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <vector>

namespace veskar2 {
namespace Wide2d {
namespace {

constexpr float fourThirds = 1.3333334f;
constexpr float screenWidth = 640.0f;
constexpr float centre = 320.0f;
// Past this many candidate groups the pairwise grouping would cost more than
// a frame can spare, so each group stands alone and no corner anchors apply.
constexpr size_t maxGroupedCandidates = 1024;
// The HUD anchors outlive the last recognised panel by this many vsyncs, so a packet without a
// panel in it still uses them.
constexpr uint32_t layoutLifetimeVsyncs = 8;

// GIF tag data formats.
constexpr uint32_t flgPacked = 0;
constexpr uint32_t flgReglist = 1;

// PRIM fields.
uint32_t primType(uint32_t prim) {
    return prim & 7u;
}
bool primTme(uint32_t prim) {
    return (prim >> 4) & 1u;
}
bool primAbe(uint32_t prim) {
    return (prim >> 6) & 1u;
}
// Set when texture coordinates are texel positions (UV), clear when they are floats (ST); it
// decides which of a vertex's two offsets counts.
bool primFst(uint32_t prim) {
    return (prim >> 8) & 1u;
}
// Selects which of the two sets of offset and TEX0 registers a primitive draws with.
uint32_t primContext(uint32_t prim) {
    return (prim >> 9) & 1u;
}
constexpr uint32_t typeLine = 1;
constexpr uint32_t typeTriangle = 3;
constexpr uint32_t typeStrip = 4;
constexpr uint32_t typeFan = 5;
constexpr uint32_t typeSprite = 6;

// These strips are treated apart: they are clipped along their slanted edges and narrowed without
// rounding to whole pixels.
bool untexturedBlendedStrip(uint32_t prim) {
    return primType(prim) == typeStrip && !primTme(prim) && primAbe(prim);
}

// One vertex as found in the packet. The offsets are byte positions that hold for the packet and
// its copy alike; 0 means no such coordinate was seen, which is unambiguous because a 16-byte tag
// precedes any register data. x and y are pixels from the drawing offset, and x must match what
// the copy holds, since moveVertexX works by difference.
struct Wide2dVertex {
    uint32_t xyzOffset;
    uint32_t uvOffset;
    uint32_t stOffset;
    uint64_t tex0;
    float x;
    float y;
};

// One line, sprite or triangle, or a whole strip or fan, as count vertices from first on, with
// their bounding box in pixels.
struct Wide2dGroup {
    uint32_t first;
    uint32_t count;
    float minX;
    float maxX;
    float minY;
    float maxY;
    uint32_t prim;
};

struct Box {
    float minX;
    float maxX;
    float minY;
    float maxY;
};

// GS state that outlives a packet. The two-element arrays are indexed by drawing context; g_lock
// guards the whole.
struct Wide2dTracking {
    uint32_t prim = 0;
    uint64_t tex0[2] = {0, 0};
    uint16_t ofx[2] = {0, 0};
    uint16_t ofy[2] = {0, 0};
    // Indexed by 2048-word page. A page once used as a frame buffer stays marked until
    // resetTracking.
    std::bitset<512> framePages;
    // Pages that received a local copy of a frame page. Unlike framePages, a mark goes away when
    // other data is transferred there.
    std::bitset<512> copyPages;
    uint64_t bitbltbuf = 0;
    // Per path, the bytes of a tag's data that the last packet was too short to hold; the next
    // packet on that path begins with them.
    uint64_t pending[4] = {0, 0, 0, 0};
    bool layoutSeen = false;
    uint32_t layoutStamp = 0;
    // The area in which boxes are anchored to the left edge, refreshed from the status panel each
    // time it is recognised.
    float leftPanelRight = 140.0f;
    float leftPanelTop = 290.0f;
};

// One per calling thread: the returned copy belongs to its thread alone.
struct Scratch {
    std::vector<uint8_t> copy;
    std::vector<Wide2dVertex> vertices;
    std::vector<Wide2dGroup> groups;
    // Union-find links between positions in candidates, not group indices; unionBoxes runs
    // parallel to candidates in the same way.
    std::vector<int32_t> parent;
    // Byte offsets of SCISSOR writes, whereas oneToOne, edgeStrips, tall and candidates hold
    // indices into groups.
    std::vector<uint32_t> scissors;
    std::vector<uint32_t> oneToOne;
    std::vector<uint32_t> edgeStrips;
    std::vector<uint32_t> tall;
    std::vector<uint32_t> candidates;
    std::vector<Box> unionBoxes;

    // clear keeps each vector's capacity, so later packets on this thread seldom need to allocate.
    void clear() {
        copy.clear();
        vertices.clear();
        groups.clear();
        parent.clear();
        scissors.clear();
        oneToOne.clear();
        edgeStrips.clear();
        tall.clear();
        candidates.clear();
        unionBoxes.clear();
    }
};

std::atomic<bool> g_enabled{false};
std::atomic<float> g_scale{1.0f};
std::atomic<uint32_t> g_vsyncs{0};
std::mutex g_lock;
Wide2dTracking g_tracking;

Scratch& threadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// memcpy lets the offset have any alignment.
uint64_t readU64(const uint8_t* bytes, uint64_t offset) {
    uint64_t value;
    std::memcpy(&value, bytes + offset, sizeof(value));
    return value;
}

void writeU64(uint8_t* bytes, uint64_t offset, uint64_t value) {
    std::memcpy(bytes + offset, &value, sizeof(value));
}

// The difference of two unsigned 16-bit GS coordinates in pixels (negative
// left of or above the offset).
float pixels(uint64_t coordinate, uint16_t offset) {
    // Coordinates count sixteenths of a pixel. Both are made signed before subtracting: 33792 with
    // offset 32768 gives 1024 / 16 = 64, and 32608 gives -10 rather than a huge number.
    return static_cast<float>(static_cast<int32_t>(coordinate & 0xFFFFu) -
                              static_cast<int32_t>(offset)) /
           16.0f;
}

// The edges themselves, 0 and 640, count as inside, so a clipped vertex is not clipped again.
bool outsideScreen(float x) {
    return x < 0.0f || x > screenWidth;
}

// The walk over one packet: what the GS registers become, and the vertices,
// primitives and SCISSOR writes path 2 draws with.
class Walk {
public:
    Walk(Wide2dTracking& tracking, Scratch& scratch, uint32_t path, const uint8_t* packet,
         uint32_t bytes)
        : t_(tracking), s_(scratch), path_(path), packet_(packet), bytes_(bytes) {}

    void walkGifTags();

private:
    void walkPacked(uint64_t data, uint64_t items, uint32_t nreg, uint64_t regs);
    void walkReglist(uint64_t data, uint64_t count, uint32_t nreg, uint64_t regs);
    void closePrimitiveRun(uint32_t prim, size_t runStart, bool frameTexture);
    void trackRegister(uint32_t address, uint64_t value);
    bool isFramePage(uint32_t page) const { return t_.framePages[page] || t_.copyPages[page]; }

    Wide2dTracking& t_;
    Scratch& s_;
    const uint32_t path_;
    const uint8_t* const packet_;
    const uint64_t bytes_;
};

// Steps from tag to tag, using each tag's size to find the next one. Data left over from a tag in
// an earlier packet is skipped first, without being read; if it fills this packet, the remainder
// stays pending.
void Walk::walkGifTags() {
    const uint64_t carried = std::min<uint64_t>(bytes_, t_.pending[path_]);
    t_.pending[path_] -= carried;
    uint64_t offset = carried;
    while (bytes_ - offset >= 16) {
        const uint64_t low = readU64(packet_, offset);
        const uint64_t regs = readU64(packet_, offset + 8);
        offset += 16;
        const uint64_t nloop = low & 0x7FFFu;
        const bool pre = (low >> 46) & 1u;
        const uint32_t tagPrim = static_cast<uint32_t>((low >> 47) & 0x7FFu);
        const uint32_t flg = static_cast<uint32_t>((low >> 58) & 3u);
        uint32_t nreg = static_cast<uint32_t>((low >> 60) & 0xFu);
        // The four-bit NREG field writes sixteen registers as 0.
        if (nreg == 0) {
            nreg = 16;
        }
        // The tag's own PRIM value counts only with PRE set, in packed format and with at least
        // one loop.
        if (pre && nloop != 0 && flg == flgPacked) {
            t_.prim = tagPrim;
        }
        uint64_t size;
        if (flg == flgPacked) {
            size = nloop * nreg * 16;
        } else if (flg == flgReglist) {
            // Registers take 8 bytes here, but the data is padded to 16-byte units: 3 loops of 5
            // registers are 120 bytes, plus 8 of padding makes 128.
            size = nloop * nreg * 8;
            if ((nloop * nreg) % 2 != 0) {
                size += 8;
            }
        } else {
            // The remaining formats carry image data, nloop units of 16 bytes, which is stepped
            // over.
            size = nloop * 16;
        }
        const uint64_t room = bytes_ - offset;
        // Must be set before the data is walked: closePrimitiveRun looks at it to leave a run
        // alone when its tag is cut off by the packet's end.
        if (size > room) {
            t_.pending[path_] = size - room;
        }
        if (flg == flgPacked) {
            walkPacked(offset, nloop * nreg, nreg, regs);
        } else if (flg == flgReglist) {
            walkReglist(offset, nloop * nreg, nreg, regs);
        }
        // Capping the step at room keeps offset within bytes_; otherwise the unsigned subtraction
        // in the loop condition would wrap.
        offset += std::min(size, room);
    }
}

// Follows register state and notes scissors. Vertices in packed data are not gathered, so such
// primitives keep their place.
void Walk::walkPacked(uint64_t data, uint64_t items, uint32_t nreg, uint64_t regs) {
    for (uint64_t i = 0; i < items && data + i * 16 + 16 <= bytes_; ++i) {
        const uint64_t item = data + i * 16;
        // The descriptors repeat every nreg items, four bits each: with nreg 3, item 7 uses
        // descriptor 1, bits 4 to 7 of regs.
        const uint32_t descriptor = static_cast<uint32_t>((regs >> (4 * (i % nreg))) & 0xFu);
        const uint64_t value = readU64(packet_, item);
        // Address-and-data item: the low 8 bytes are the value, and the byte after them names the
        // register.
        if (descriptor == 0xE) {
            const uint32_t address = packet_[item + 8] & 0x7Fu;
            if (address == 0x00) {
                t_.prim = static_cast<uint32_t>(value & 0x7FFu);
            } else if (address == 0x06 || address == 0x07) {
                t_.tex0[address - 0x06] = value;
            } else if (address == 0x40 || address == 0x41) {
                const uint64_t scax0 = value & 0x7FFu;
                const uint64_t scax1 = (value >> 16) & 0x7FFu;
                // SCAX1 is inclusive, so 0 to 639 is the full width. A scissor that wide is not
                // noted and keeps its value.
                if (path_ == 2 && (scax0 != 0 || scax1 < 639)) {
                    s_.scissors.push_back(static_cast<uint32_t>(item));
                }
            } else {
                trackRegister(address, value);
            }
        } else if (descriptor == 0) {
            t_.prim = static_cast<uint32_t>(value & 0x7FFu);
        } else if (descriptor == 6 || descriptor == 7) {
            t_.tex0[descriptor - 6] = value;
        }
    }
}

// Follows register state and turns each vertex write into a Wide2dVertex. A texture coordinate
// stays in force until the next one, so several vertices may carry the same offset.
void Walk::walkReglist(uint64_t data, uint64_t count, uint32_t nreg, uint64_t regs) {
    uint32_t uvOffset = 0;
    uint32_t stOffset = 0;
    // One vertex that samples a frame page is enough to exclude its whole run from narrowing.
    bool frameTexture = false;
    size_t runStart = s_.vertices.size();
    for (uint64_t i = 0; i < count && data + i * 8 + 8 <= bytes_; ++i) {
        const uint64_t at = data + i * 8;
        const uint32_t descriptor = static_cast<uint32_t>((regs >> (4 * (i % nreg))) & 0xFu);
        const uint64_t value = readU64(packet_, at);
        switch (descriptor) {
        case 0:
            // The run is closed with the old PRIM before the new one is stored, because its
            // vertices were drawn with the old type and flags.
            closePrimitiveRun(t_.prim, runStart, frameTexture);
            t_.prim = static_cast<uint32_t>(value & 0x7FFu);
            runStart = s_.vertices.size();
            frameTexture = false;
            break;
        case 2:
            stOffset = static_cast<uint32_t>(at);
            break;
        case 3:
            uvOffset = static_cast<uint32_t>(at);
            break;
        case 4:
        case 5:
        case 12:
        case 13: {
            const uint32_t context = primContext(t_.prim);
            const uint64_t tex0 = t_.tex0[context];
            // The four vertex registers handled here all hold X in bits 0 to 15 and Y in bits 16
            // to 31. The vertex keeps its own TEX0, as the register may change before the rewrite.
            s_.vertices.push_back(Wide2dVertex{static_cast<uint32_t>(at), uvOffset, stOffset, tex0,
                                               pixels(value, t_.ofx[context]),
                                               pixels(value >> 16, t_.ofy[context])});
            // TBP0 counts blocks, 32 to a page. Only a texture that starts on a page boundary can
            // match a tracked page: 6720 is page 210, while 6721 matches nothing.
            const uint32_t tbp0 = static_cast<uint32_t>(tex0 & 0x3FFFu);
            if (primTme(t_.prim) && tbp0 % 32 == 0 && isFramePage(tbp0 / 32)) {
                frameTexture = true;
            }
            break;
        }
        case 6:
        case 7:
            t_.tex0[descriptor - 6] = value;
            break;
        case 14:
            break;
        default:
            trackRegister(descriptor, value);
            break;
        }
    }
    // The last run has no PRIM write after it, so it is closed here.
    closePrimitiveRun(t_.prim, runStart, frameTexture);
}

// Cuts a run of vertices into groups with bounding boxes. Runs on other paths, empty runs, runs
// textured from a frame page and runs in a cut-off tag yield none, so they stay as they are.
void Walk::closePrimitiveRun(uint32_t prim, size_t runStart, bool frameTexture) {
    const size_t end = s_.vertices.size();
    if (path_ != 2 || end <= runStart || frameTexture || t_.pending[2] != 0) {
        return;
    }
    size_t perPrimitive;
    switch (primType(prim)) {
    case typeLine:
    case typeSprite:
        perPrimitive = 2;
        break;
    case typeTriangle:
        perPrimitive = 3;
        break;
    default:
        // A strip or fan shares vertices between its triangles, so the whole run moves as one
        // group.
        perPrimitive = end - runStart;
        break;
    }
    // Leftover vertices that do not complete a primitive are ignored: seven triangle vertices give
    // two groups. perPrimitive cannot be 0, since an empty run has already returned.
    for (size_t first = runStart; end - first >= perPrimitive; first += perPrimitive) {
        Wide2dGroup group{static_cast<uint32_t>(first),
                          static_cast<uint32_t>(perPrimitive),
                          s_.vertices[first].x,
                          s_.vertices[first].x,
                          s_.vertices[first].y,
                          s_.vertices[first].y,
                          prim};
        for (size_t v = first + 1; v < first + perPrimitive; ++v) {
            group.minX = std::min(group.minX, s_.vertices[v].x);
            group.maxX = std::max(group.maxX, s_.vertices[v].x);
            group.minY = std::min(group.minY, s_.vertices[v].y);
            group.maxY = std::max(group.maxY, s_.vertices[v].y);
        }
        s_.groups.push_back(group);
    }
}

// Keeps the registers that vertex positions and the frame page marks depend on; other addresses
// are ignored.
void Walk::trackRegister(uint32_t address, uint64_t value) {
    switch (address) {
    case 0x18:
    case 0x19:
        t_.ofx[address - 0x18] = static_cast<uint16_t>(value & 0xFFFFu);
        t_.ofy[address - 0x18] = static_cast<uint16_t>((value >> 32) & 0xFFFFu);
        break;
    case 0x4C:
    case 0x4D:
        // FBP counts whole pages, so it indexes the set directly.
        t_.framePages.set(value & 0x1FFu);
        break;
    case 0x50:
        // Only stored here; the transfer it describes starts with the write to 0x53.
        t_.bitbltbuf = value;
        break;
    case 0x53: {
        const uint32_t dbp = static_cast<uint32_t>((t_.bitbltbuf >> 32) & 0x3FFFu);
        const uint32_t sbp = static_cast<uint32_t>(t_.bitbltbuf & 0x3FFFu);
        const uint32_t xdir = static_cast<uint32_t>(value & 3u);
        // Leaves the marks alone when the destination is off a page boundary or the direction does
        // not write to local memory by upload (0) or local copy (2).
        if (dbp % 32 != 0 || (xdir != 0 && xdir != 2)) {
            break;
        }
        const bool copyOfFrame = xdir == 2 && sbp % 32 == 0 && isFramePage(sbp / 32);
        // Marks the destination's first page for a copy of a frame and unmarks it for anything
        // else. With page 0 a frame page, copying block 0 to block 6720 marks page 210, and a
        // later upload to 6720 clears it.
        t_.copyPages.set(dbp / 32, copyOfFrame);
        break;
    }
    default:
        break;
    }
}

// The rewrite of one packet, on the thread's own copy of it.
class Rewrite {
public:
    // out_ points into scratch.copy, which must therefore be filled before construction and must
    // not be resized while this object lives.
    Rewrite(Wide2dTracking& tracking, Scratch& scratch, const uint8_t* packet, float scale,
            uint32_t vsync)
        : t_(tracking), s_(scratch), in_(packet), out_(scratch.copy.data()), scale_(scale),
          vsync_(vsync) {}

    void run();

private:
    void classify(uint32_t index);
    bool diamond(const Wide2dGroup& group);
    bool oneToOneSprite(const Wide2dGroup& group) const;
    bool oneToOneStrip(const Wide2dGroup& group) const;
    void groupCandidates();
    void recogniseLayout();
    float anchorFor(const Box& box, bool cornersAllowed) const;
    void narrowGroup(const Wide2dGroup& group, float anchor);
    void rewriteScissors();

    bool clipSprite(Wide2dGroup& group);
    void clipStrip(const Wide2dGroup& group);
    void clipEdgeStrip(const Wide2dGroup& group, float s);

    void moveVertexX(const Wide2dVertex& vertex, float x);
    static uint32_t texCoordOffset(const Wide2dVertex& vertex, uint32_t prim) {
        return primFst(prim) ? vertex.uvOffset : vertex.stOffset;
    }
    static float readTexCoord(const uint8_t* bytes, uint32_t offset, bool fst);
    void writeTexCoord(uint32_t offset, bool fst, float t);

    Wide2dVertex& vertex(const Wide2dGroup& group, uint32_t i) {
        return s_.vertices[group.first + i];
    }
    const Wide2dVertex& vertex(const Wide2dGroup& group, uint32_t i) const {
        return s_.vertices[group.first + i];
    }

    Wide2dTracking& t_;
    Scratch& s_;
    const uint8_t* const in_;
    uint8_t* const out_;
    const float scale_;
    const uint32_t vsync_;
    bool layoutActive_ = false;
};

// The order matters: classify fills the lists, groupCandidates builds the boxes that
// recogniseLayout inspects, and anchorFor needs the layout decision that results.
void Rewrite::run() {
    for (uint32_t i = 0; i < s_.groups.size(); ++i) {
        classify(i);
    }
    groupCandidates();
    recogniseLayout();
    for (uint32_t index : s_.tall) {
        narrowGroup(s_.groups[index], centre);
    }
    // Beyond the limit the boxes are those of single groups, which could fall into a corner area
    // while their neighbours do not, so everything uses the centre.
    const bool cornersAllowed = s_.candidates.size() <= maxGroupedCandidates;
    for (size_t i = 0; i < s_.candidates.size(); ++i) {
        narrowGroup(s_.groups[s_.candidates[i]], anchorFor(s_.unionBoxes[i], cornersAllowed));
    }
    // The HUD's panels reach past the screen on purpose; only outside the
    // HUD are the overhanging primitives cut at the screen's edge.
    if (!layoutActive_) {
        // While the HUD is active, edgeStrips and oneToOne are neither clipped nor narrowed.
        for (uint32_t index : s_.edgeStrips) {
            clipEdgeStrip(s_.groups[index], scale_);
        }
        for (uint32_t index : s_.oneToOne) {
            Wide2dGroup& group = s_.groups[index];
            if (primType(group.prim) == typeSprite) {
                // A sprite that could not be clipped also keeps its full width.
                if (clipSprite(group)) {
                    narrowGroup(group, centre);
                }
            } else {
                clipStrip(group);
                narrowGroup(group, centre);
            }
        }
    }
    rewriteScissors();
}

// Puts a group in at most one list; a group in none keeps its position, unless diamond has already
// moved it. The tests run from special to general, so their order decides overlapping cases.
void Rewrite::classify(uint32_t index) {
    Wide2dGroup& group = s_.groups[index];
    if (diamond(group)) {
        return;
    }
    const float h = group.maxY - group.minY;
    const bool fullWidth = group.minX <= 1.0f && group.maxX >= 639.0f;
    // A strip over the whole screen with at most four vertices is exempt from edge clipping and
    // then falls under the full-width rule below.
    const bool fullScreen =
        fullWidth && group.count <= 4 && group.minY <= 1.0f && group.maxY >= 447.0f;
    const bool pastEdge = group.minX < 0.0f || group.maxX > screenWidth;
    // Tested before fullWidth, so a shading strip from -20 to 660 that covers only part of the
    // height is still clipped and narrowed.
    if (untexturedBlendedStrip(group.prim) && pastEdge && !fullScreen) {
        s_.edgeStrips.push_back(index);
        return;
    }
    // What spans the full width stays as it is and so goes on covering the whole picture.
    if (fullWidth) {
        return;
    }
    const bool tall = h >= 440.0f;
    if (!tall && pastEdge && (oneToOneSprite(group) || oneToOneStrip(group))) {
        s_.oneToOne.push_back(index);
        return;
    }
    // Up to a pixel of overhang is tolerated. Further out only a tall sprite is handled, by
    // clipping it at once in the copy; anything else is left alone.
    if (group.minX < -1.0f || group.maxX > 641.0f) {
        if (!tall || primType(group.prim) != typeSprite || !clipSprite(group)) {
            return;
        }
    }
    if (tall) {
        s_.tall.push_back(index);
    } else {
        s_.candidates.push_back(index);
    }
}

// A small untextured blended fan of four points, one at the middle of each
// side of an 8 x 8 box: a cursor diamond, narrowed about its own centre.
bool Rewrite::diamond(const Wide2dGroup& group) {
    // Exact comparisons work here because coordinates are whole sixteenths of a pixel, which a
    // float holds without error, as it does their midpoints.
    if (primType(group.prim) != typeFan || primTme(group.prim) || !primAbe(group.prim) ||
        group.count != 4 || group.maxX - group.minX != 8.0f || group.maxY - group.minY != 8.0f) {
        return false;
    }
    const float cx = (group.minX + group.maxX) / 2.0f;
    const float cy = (group.minY + group.maxY) / 2.0f;
    uint32_t sides = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const Wide2dVertex& v = vertex(group, i);
        const Wide2dVertex& next = vertex(group, (i + 1) % 4);
        // Opposite points of the diamond share cx or cy, so this rejects points that do not go
        // round the outline in order.
        if (v.x == next.x || v.y == next.y) {
            return false;
        }
        // Each side has its own value. Four terms drawn from 1, 2, 4 and 8 add up to 15 only if
        // each side is hit exactly once.
        if (v.x == cx && v.y == group.minY) {
            sides += 1;
        } else if (v.x == cx && v.y == group.maxY) {
            sides += 2;
        } else if (v.x == group.minX && v.y == cy) {
            sides += 4;
        } else if (v.x == group.maxX && v.y == cy) {
            sides += 8;
        }
    }
    if (sides != 15) {
        return false;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        const Wide2dVertex& v = vertex(group, i);
        // At a scale of 0.75 with cx 100, the side points at 96 and 104 go to 97 and 103; the top
        // and bottom points stay.
        moveVertexX(v, (v.x - cx) * scale_ + cx);
    }
    return true;
}

// A textured sprite drawn one texel to a pixel (within 15 %), overhanging
// the screen: a picture to cut at the edge, not to squeeze.
bool Rewrite::oneToOneSprite(const Wide2dGroup& group) const {
    if (primType(group.prim) != typeSprite || !primTme(group.prim) || !primFst(group.prim) ||
        group.count != 2) {
        return false;
    }
    const Wide2dVertex& p = vertex(group, 0);
    const Wide2dVertex& q = vertex(group, 1);
    if (p.uvOffset == 0 || q.uvOffset == 0) {
        return false;
    }
    // TW and TH are base-2 logarithms of the texture size, so 8 and 7 mean 256 x 128; a sprite
    // with that texture is refused whatever its scale.
    const uint32_t tw = static_cast<uint32_t>((p.tex0 >> 26) & 0xFu);
    const uint32_t th = static_cast<uint32_t>((p.tex0 >> 30) & 0xFu);
    if (tw == 8 && th == 7) {
        return false;
    }
    const uint64_t uvP = readU64(in_, p.uvOffset);
    const uint64_t uvQ = readU64(in_, q.uvOffset);
    // UV counts sixteenths of a texel, U in bits 0 to 13 and V in bits 16 to 29. The signed
    // difference and fabs also allow for mirrored sprites.
    const float du = std::fabs(static_cast<float>(static_cast<int32_t>(uvQ & 0x3FFFu) -
                                                  static_cast<int32_t>(uvP & 0x3FFFu)));
    const float dv = std::fabs(static_cast<float>(static_cast<int32_t>((uvQ >> 16) & 0x3FFFu) -
                                                  static_cast<int32_t>((uvP >> 16) & 0x3FFFu)));
    const float w = group.maxX - group.minX;
    const float h = group.maxY - group.minY;
    // For example, a du of 512 is 32 texels, so widths from 27.2 to 36.8 pixels pass.
    return 0.85f * du / 16.0f <= w && w <= 1.15f * du / 16.0f && 0.85f * dv / 16.0f <= h &&
           h <= 1.15f * dv / 16.0f;
}

// A textured quad of at most 16 x 16 pixels, its four corners each with
// texture coordinates of their own.
bool Rewrite::oneToOneStrip(const Wide2dGroup& group) const {
    if (primType(group.prim) != typeStrip || !primTme(group.prim) || group.count != 4 ||
        group.maxX - group.minX > 16.0f || group.maxY - group.minY > 16.0f) {
        return false;
    }
    uint32_t corners = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const Wide2dVertex& v = vertex(group, i);
        const bool left = v.x == group.minX;
        const bool right = v.x == group.maxX;
        const bool top = v.y == group.minY;
        const bool bottom = v.y == group.maxY;
        if ((!left && !right) || (!top && !bottom)) {
            return false;
        }
        // One bit per corner: top left 1, top right 2, bottom left 4, bottom right 8. A box
        // without width has only right corners and so never reaches 15.
        corners |= 1u << ((right ? 1u : 0u) + (bottom ? 2u : 0u));
        const uint32_t offset = texCoordOffset(v, group.prim);
        if (offset == 0) {
            return false;
        }
        // clipStrip rewrites one corner's coordinate in place; if two corners shared it, the other
        // one's texture would shift too.
        for (uint32_t e = 0; e < i; ++e) {
            if (texCoordOffset(vertex(group, e), group.prim) == offset) {
                return false;
            }
        }
    }
    return corners == 15;
}

// Joins candidates whose boxes overlap or touch, directly or through others, and gives each the
// box of its whole set. Members of a set thus get the same anchor and keep together when narrowed.
void Rewrite::groupCandidates() {
    const size_t n = s_.candidates.size();
    s_.parent.resize(n);
    std::iota(s_.parent.begin(), s_.parent.end(), 0);
    auto find = [this](int32_t x) {
        while (s_.parent[x] != x) {
            // Path halving: each step links x to its grandparent, which keeps later searches
            // short.
            s_.parent[x] = s_.parent[s_.parent[x]];
            x = s_.parent[x];
        }
        return x;
    };
    if (n <= maxGroupedCandidates) {
        for (size_t i = 0; i < n; ++i) {
            const Wide2dGroup& a = s_.groups[s_.candidates[i]];
            for (size_t j = i + 1; j < n; ++j) {
                const Wide2dGroup& b = s_.groups[s_.candidates[j]];
                // Equality counts as contact, so boxes from 10 to 20 and from 20 to 30 join if
                // their rows meet as well.
                if (a.minX <= b.maxX && b.minX <= a.maxX && a.minY <= b.maxY && b.minY <= a.maxY) {
                    const int32_t rootA = find(static_cast<int32_t>(i));
                    const int32_t rootB = find(static_cast<int32_t>(j));
                    if (rootA != rootB) {
                        s_.parent[rootB] = rootA;
                    }
                }
            }
        }
    }
    // Each root's box first, then each candidate takes its root's.
    s_.unionBoxes.resize(n);
    // All boxes must be in place before the next loop, which widens a root's box by its members'.
    for (size_t i = 0; i < n; ++i) {
        const Wide2dGroup& g = s_.groups[s_.candidates[i]];
        s_.unionBoxes[i] = Box{g.minX, g.maxX, g.minY, g.maxY};
    }
    for (size_t i = 0; i < n; ++i) {
        const int32_t root = find(static_cast<int32_t>(i));
        if (static_cast<size_t>(root) == i) {
            continue;
        }
        const Wide2dGroup& g = s_.groups[s_.candidates[i]];
        Box& box = s_.unionBoxes[root];
        box.minX = std::min(box.minX, g.minX);
        box.maxX = std::max(box.maxX, g.maxX);
        box.minY = std::min(box.minY, g.minY);
        box.maxY = std::max(box.maxY, g.maxY);
    }
    for (size_t i = 0; i < n; ++i) {
        // Works in place, because a root finds itself and its finished box is not overwritten by a
        // member's.
        s_.unionBoxes[i] = s_.unionBoxes[find(static_cast<int32_t>(i))];
    }
}

// The battle HUD: its left status panel or its top command bar keeps the
// HUD's corner anchors on for a few vsyncs.
void Rewrite::recogniseLayout() {
    // Looks at boxes not yet narrowed, so the limits are in 640 x 448 screen coordinates.
    for (const Box& box : s_.unionBoxes) {
        const bool statusPanel = box.minX >= 12.0f && box.minX <= 18.0f && box.maxX >= 105.0f &&
                                 box.maxX <= 210.0f && box.minY >= 220.0f && box.minY <= 360.0f &&
                                 box.maxY >= 428.0f && box.maxY <= 440.0f;
        const bool commandBar = box.minX >= 16.0f && box.minX <= 36.0f && box.maxX >= 300.0f &&
                                box.maxX <= 430.0f && box.minY >= 8.0f && box.minY <= 24.0f &&
                                box.maxY >= 70.0f && box.maxY <= 150.0f;
        if (statusPanel) {
            // The area gets a margin of 16 pixels but never shrinks below the defaults: a panel
            // ending at 150 with its top at 300 gives 166 and 284, while one ending at 110 leaves
            // 140.
            t_.leftPanelRight = std::max(box.maxX + 16.0f, 140.0f);
            t_.leftPanelTop = std::min(box.minY - 16.0f, 290.0f);
        }
        if (statusPanel || commandBar) {
            t_.layoutSeen = true;
            t_.layoutStamp = vsync_;
        }
    }
    // The unsigned difference stays right when the vsync counter wraps. layoutSeen is needed
    // because a stamp of 0 would look recent just after the start.
    layoutActive_ = t_.layoutSeen && vsync_ - t_.layoutStamp <= layoutLifetimeVsyncs;
}

// Returns the X that stays fixed while everything else moves towards it: 0, 640 or the centre. At
// a scale of 0.75, x = 600 goes to 610 when anchored right but to 530 when anchored in the centre.
float Rewrite::anchorFor(const Box& box, bool cornersAllowed) const {
    if (!layoutActive_ || !cornersAllowed) {
        return centre;
    }
    // Two areas hold to the left edge: the one around the status panel, and boxes near the left
    // side in the top 150 lines.
    if ((box.minX >= -1.0f && box.maxX <= t_.leftPanelRight && box.minY >= t_.leftPanelTop &&
         box.maxY <= 448.0f) ||
        (box.minX < 48.0f && box.maxX <= 420.0f && box.maxY <= 150.0f)) {
        return 0.0f;
    }
    if (box.maxX > 576.0f && box.minX >= 160.0f && box.minY >= 380.0f) {
        return screenWidth;
    }
    return centre;
}

// Moves each vertex towards the anchor in the copy. Results are rounded to whole pixels except for
// untextured blended strips, which keep their fractions.
void Rewrite::narrowGroup(const Wide2dGroup& group, float anchor) {
    const bool exact = untexturedBlendedStrip(group.prim);
    auto narrowed = [&](float x) {
        const float moved = (x - anchor) * scale_ + anchor;
        return exact ? moved : std::round(moved);
    };
    if (group.count == 2) {
        const Wide2dVertex& a = vertex(group, 0);
        const Wide2dVertex& b = vertex(group, 1);
        float xa = narrowed(a.x);
        float xb = narrowed(b.x);
        // A line or sprite never narrows to nothing.
        if (xa == xb) {
            if (a.x > b.x) {
                xa += 1.0f;
            } else if (b.x > a.x) {
                xb += 1.0f;
            }
        }
        moveVertexX(a, xa);
        moveVertexX(b, xb);
        return;
    }
    for (uint32_t i = 0; i < group.count; ++i) {
        const Wide2dVertex& v = vertex(group, i);
        moveVertexX(v, narrowed(v.x));
    }
}

void Rewrite::rewriteScissors() {
    for (uint32_t offset : s_.scissors) {
        const uint64_t value = readU64(in_, offset);
        const float scax0 = static_cast<float>(value & 0x7FFu);
        const float scax1 = static_cast<float>((value >> 16) & 0x7FFu);
        const float scay0 = static_cast<float>((value >> 32) & 0x7FFu);
        const float scay1 = static_cast<float>((value >> 48) & 0x7FFu);
        // SCAX1 is the last pixel included, so adding 1 gives the edge that boxes are measured by.
        // Drawing and scissor in the same corner area then share an anchor.
        const float anchor = anchorFor(Box{scax0, scax1 + 1.0f, scay0, scay1 + 1.0f}, true);
        // Rounding outwards keeps narrowed drawing from losing a pixel at either side: 100 to 199
        // at 0.75 about the centre becomes 155 to 229.
        const float left = std::floor((scax0 - anchor) * scale_ + anchor);
        const float right = std::ceil((scax1 + 1.0f - anchor) * scale_ + anchor) - 1.0f;
        const int64_t newX0 = std::clamp<int64_t>(static_cast<int64_t>(left), 0, 2047);
        // The right side is kept from falling below the left, and both fit the 11-bit fields.
        const int64_t newX1 =
            std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(right), newX0), 2047);
        const uint64_t kept = readU64(out_, offset) & ~(0x7FFull | (0x7FFull << 16));
        writeU64(out_, offset,
                 kept | static_cast<uint64_t>(newX0) | (static_cast<uint64_t>(newX1) << 16));
    }
}

// Cuts a sprite at the screen's sides and moves its texture coordinate in proportion. False means
// nothing was written: the sprite has no width, or its two ends lack separate texture coordinates.
// A sprite already inside returns true unchanged.
bool Rewrite::clipSprite(Wide2dGroup& group) {
    Wide2dVertex& p = vertex(group, 0);
    Wide2dVertex& q = vertex(group, 1);
    // Also keeps the division by qx - px below from having a zero divisor.
    if (p.x == q.x) {
        return false;
    }
    const bool textured = primTme(group.prim);
    const bool fst = primFst(group.prim);
    const uint32_t offsetP = texCoordOffset(p, group.prim);
    const uint32_t offsetQ = texCoordOffset(q, group.prim);
    float tp = 0.0f;
    float tq = 0.0f;
    if (textured) {
        if (offsetP == 0 || offsetQ == 0 || offsetP == offsetQ) {
            return false;
        }
        tp = readTexCoord(out_, offsetP, fst);
        tq = readTexCoord(out_, offsetQ, fst);
    }
    // Both original X values and both texture values are saved first, because the loop may change
    // p before it interpolates for q.
    const float px = p.x;
    const float qx = q.x;
    for (Wide2dVertex* v : {&p, &q}) {
        if (!outsideScreen(v->x)) {
            continue;
        }
        const float xc = std::clamp(v->x, 0.0f, screenWidth);
        if (textured) {
            // With X from -20 to 80 and U from 0 to 1600, the left end moves to 0 and gets 1600 *
            // 20 / 100 = 320.
            writeTexCoord(v == &p ? offsetP : offsetQ, fst, tp + (tq - tp) * (xc - px) / (qx - px));
        }
        moveVertexX(*v, xc);
        // Must follow the copy, as the later narrowing adds its shift relative to this value.
        v->x = xc;
    }
    group.minX = std::min(p.x, q.x);
    group.maxX = std::max(p.x, q.x);
    return true;
}

// Cuts a small quad at the screen's sides, taking each outside corner's texture coordinate from
// the line to its partner on the same row.
void Rewrite::clipStrip(const Wide2dGroup& group) {
    // A snapshot, so that a corner handled later still measures against its partner's original X.
    const std::vector<Wide2dVertex> before(s_.vertices.begin() + group.first,
                                           s_.vertices.begin() + group.first + group.count);
    const bool fst = primFst(group.prim);
    for (uint32_t i = 0; i < group.count; ++i) {
        const Wide2dVertex& vi = before[i];
        if (!outsideScreen(vi.x)) {
            continue;
        }
        const float xc = std::clamp(vi.x, 0.0f, screenWidth);
        const uint32_t offsetI = texCoordOffset(vi, group.prim);
        if (offsetI != 0) {
            for (uint32_t j = 0; j < group.count; ++j) {
                const Wide2dVertex& vj = before[j];
                const uint32_t offsetJ = texCoordOffset(vj, group.prim);
                if (vj.x != vi.x && vj.y == vi.y && offsetJ != 0 && offsetJ != offsetI) {
                    // Read from the untouched packet for the same reason: the partner's coordinate
                    // in the copy may already have been rewritten.
                    const float ti = readTexCoord(in_, offsetI, fst);
                    const float tj = readTexCoord(in_, offsetJ, fst);
                    writeTexCoord(offsetI, fst, ti + (tj - ti) * (xc - vi.x) / (vj.x - vi.x));
                    break;
                }
            }
        }
        Wide2dVertex& record = vertex(group, i);
        moveVertexX(record, xc);
        record.x = xc;
    }
}

// An untextured blended strip that hangs past the screen's side (a window
// frame's shading): its outside vertices come in to the edge along their
// edges, then the whole strip is narrowed about the centre.
void Rewrite::clipEdgeStrip(const Wide2dGroup& group, float s) {
    // Signed, so that j - 1 and j - k can go below zero and be tested. The stored vertices are not
    // updated in this method, so each step sees its neighbours at their original positions.
    const int32_t count = static_cast<int32_t>(group.count);
    for (int32_t j = 0; j < count; ++j) {
        const Wide2dVertex& v = vertex(group, static_cast<uint32_t>(j));
        float xc = std::clamp(v.x, 0.0f, screenWidth);
        float y = v.y;
        if (outsideScreen(v.x)) {
            for (int32_t n : {j - 1, j + 1}) {
                if (n < 0 || n >= count) {
                    continue;
                }
                const Wide2dVertex& inside = vertex(group, static_cast<uint32_t>(n));
                if (!outsideScreen(inside.x)) {
                    // Slides along the edge to the inside neighbour: from (600, 100) to (680,
                    // 140), the cut at 640 gives y = 40 * 40 / 80 + 100 = 120.
                    y = (xc - inside.x) * (v.y - inside.y) / (v.x - inside.x) + inside.y;
                    break;
                }
            }
            // Vertices two apart lie on the same long side of a strip. If one on this side is
            // inside the screen, the crossing on that side replaces the value found above.
            for (int32_t k = 2; k < count; k += 2) {
                int32_t f = -1;
                if (j - k >= 0 && !outsideScreen(vertex(group, static_cast<uint32_t>(j - k)).x)) {
                    f = j - k;
                } else if (j + k < count &&
                           !outsideScreen(vertex(group, static_cast<uint32_t>(j + k)).x)) {
                    f = j + k;
                }
                if (f < 0) {
                    continue;
                }
                const Wide2dVertex& vf = vertex(group, static_cast<uint32_t>(f));
                // The vertex two steps from f towards j, which may be j itself. Several outside
                // vertices in a row thereby end up on the same crossing point.
                const Wide2dVertex& vg =
                    vertex(group, static_cast<uint32_t>(f < j ? f + 2 : f - 2));
                if (vg.x > screenWidth) {
                    xc = screenWidth;
                } else if (vg.x < 0.0f) {
                    xc = 0.0f;
                }
                if (outsideScreen(vg.x)) {
                    y = (vg.y - vf.y) * (xc - vf.x) / (vg.x - vf.x) + vf.y;
                }
                break;
            }
        }
        // Clipping and narrowing are written as one shift; an X cut to 640 lands on 560 at a scale
        // of 0.75.
        moveVertexX(v, (xc - centre) * s + centre);
        // Read after moveVertexX, so that writing Y back keeps the new X.
        const uint64_t value = readU64(out_, v.xyzOffset);
        const int64_t yRegister =
            static_cast<int64_t>((value >> 16) & 0xFFFFu) + std::lround((y - v.y) * 16.0f);
        const uint64_t newY = static_cast<uint64_t>(std::clamp<int64_t>(yRegister, 0, 65535));
        writeU64(out_, v.xyzOffset, (value & ~(0xFFFFull << 16)) | (newY << 16));
    }
}

// Adds the shift to the register value in sixteenths, so the drawing offset is not needed: from
// 100 to 155 adds 880. The vertex's x must be the position the copy holds now. The result is
// clamped to 16 bits so it cannot spill into Y.
void Rewrite::moveVertexX(const Wide2dVertex& v, float x) {
    const uint64_t value = readU64(out_, v.xyzOffset);
    const int64_t moved = static_cast<int64_t>(value & 0xFFFFu) + std::lround((x - v.x) * 16.0f);
    const uint64_t newX = static_cast<uint64_t>(std::clamp<int64_t>(moved, 0, 65535));
    writeU64(out_, v.xyzOffset, (value & ~0xFFFFull) | newX);
}

// Returns the horizontal coordinate only: U in sixteenths of a texel, or the float S from the low
// 32 bits. Interpolation works in either unit.
float Rewrite::readTexCoord(const uint8_t* bytes, uint32_t offset, bool fst) {
    const uint64_t value = readU64(bytes, offset);
    if (fst) {
        return static_cast<float>(value & 0x3FFFu);
    }
    const uint32_t bits = static_cast<uint32_t>(value);
    float s;
    std::memcpy(&s, &bits, sizeof(s));
    return s;
}

// Replaces U or S and keeps the remaining bits, the vertical coordinate among them. U is rounded
// and held to its 14 bits.
void Rewrite::writeTexCoord(uint32_t offset, bool fst, float t) {
    const uint64_t value = readU64(out_, offset);
    if (fst) {
        const uint64_t u = static_cast<uint64_t>(std::clamp<long>(std::lround(t), 0, 16383));
        writeU64(out_, offset, (value & ~0x3FFFull) | u);
        return;
    }
    uint32_t bits;
    std::memcpy(&bits, &t, sizeof(bits));
    writeU64(out_, offset, (value & ~0xFFFFFFFFull) | bits);
}

} // namespace

// While off, packets are not walked either, so the tracked register state stands still.
void setEnabled(bool on) {
    g_enabled.store(on, std::memory_order_relaxed);
}

// 16:9 gives about 0.75. Up to just over 4:3 the scale is exactly 1, which rewritePacket tests for
// in order to skip the rewrite.
void setAspect(float aspect) {
    // A NaN fails the comparison and leaves X alone.
    const float scale = aspect > 1.3343334f ? fourThirds / aspect : 1.0f;
    g_scale.store(scale, std::memory_order_relaxed);
}

void onVsync() {
    g_vsyncs.fetch_add(1, std::memory_order_relaxed);
}

// Returns either the packet itself or this thread's copy, which stays valid until the thread's
// next call that gets past the checks below. Path 3 is walked only for its register state, since
// primitives and scissors are gathered from path 2 alone.
const uint8_t* rewritePacket(uint32_t path, const uint8_t* packet, uint32_t bytes) {
    const float scale = g_scale.load(std::memory_order_relaxed);
    if (!g_enabled.load(std::memory_order_relaxed) || path < 2 || path > 3 || packet == nullptr) {
        return packet;
    }
    Scratch& scratch = threadScratch();
    scratch.clear();
    // Held to the end, because Rewrite also reads and updates the tracked layout; calls from
    // several threads run one after another.
    std::lock_guard<std::mutex> guard(g_lock);
    // Comes before the scale test, so the register state stays current even when nothing is
    // narrowed.
    Walk(g_tracking, scratch, path, packet, bytes).walkGifTags();
    if (scale == 1.0f || (scratch.groups.empty() && scratch.scissors.empty())) {
        return packet;
    }
    scratch.copy.assign(packet, packet + bytes);
    Rewrite(g_tracking, scratch, packet, scale, g_vsyncs.load(std::memory_order_relaxed)).run();
    return scratch.copy.data();
}

// Forgets registers, page marks, pending bytes and the HUD layout; the switch, the scale and the
// vsync count remain.
void resetTracking() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_tracking = Wide2dTracking{};
}

} // namespace Wide2d
} // namespace veskar2
