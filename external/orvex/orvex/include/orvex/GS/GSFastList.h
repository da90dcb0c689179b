#pragma once

// An index-linked list with 16-bit indices in one 64-byte-aligned block, so
// insertion and removal allocate nothing except when the list doubles. Node
// 0 is the sentinel: its next is the front, its previous the back.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace OrvexGs {

template <typename T> class FastList {
    static_assert(std::is_trivially_copyable_v<T>, "FastList holds plain values");

public:
    static constexpr std::uint16_t kMaxCapacity = 65535;

    struct Node {
        T value;
        std::uint16_t next;
        std::uint16_t prev;
    };

    FastList() { Reinitialise(); }
    ~FastList() { std::free(m_block); }
    FastList(const FastList&) = delete;
    FastList& operator=(const FastList&) = delete;

    void Reinitialise() {
        std::free(m_block);
        m_block = nullptr;
        m_capacity = 4;
        Allocate(m_capacity);
        std::memset(&Nodes()[0], 0, sizeof(Node));
        m_count = 0;
        for (std::uint16_t i = 0; i + 1 < m_capacity; ++i) {
            FreeIndices()[i] = static_cast<std::uint16_t>(i + 1);
        }
    }

    // Doubles the capacity (to 65535 at most). False at the cap: the list
    // stays as it is and the caller must not insert.
    bool Grow();

    // Inserts at the front; the node index, or 0 when the list is full and
    // cannot grow (nothing written).
    std::uint16_t InsertFront(const T& value) {
        if (m_count + 1 >= m_capacity && !Grow()) {
            return 0;
        }
        const std::uint16_t index = FreeIndices()[m_count];
        ++m_count;
        Node* nodes = Nodes();
        nodes[index].value = value;
        nodes[index].next = nodes[0].next;
        nodes[index].prev = 0;
        nodes[nodes[0].next].prev = index;
        nodes[0].next = index;
        return index;
    }

    void Erase(std::uint16_t index) {
        Node* nodes = Nodes();
        nodes[nodes[index].prev].next = nodes[index].next;
        nodes[nodes[index].next].prev = nodes[index].prev;
        --m_count;
        FreeIndices()[m_count] = index;
    }

    // Relinks a node at the front; its index stays valid.
    void MoveFront(std::uint16_t index) {
        Node* nodes = Nodes();
        nodes[nodes[index].prev].next = nodes[index].next;
        nodes[nodes[index].next].prev = nodes[index].prev;
        nodes[index].next = nodes[0].next;
        nodes[index].prev = 0;
        nodes[nodes[0].next].prev = index;
        nodes[0].next = index;
    }

    bool Full() const { return m_count + 1 >= m_capacity; }
    bool Empty() const { return m_count == 0; }
    std::uint16_t Size() const { return m_count; }
    std::uint16_t Capacity() const { return m_capacity; }
    std::uint16_t Front() const { return Nodes()[0].next; }
    std::uint16_t Back() const { return Nodes()[0].prev; }
    std::uint16_t Next(std::uint16_t index) const { return Nodes()[index].next; }
    std::uint16_t Prev(std::uint16_t index) const { return Nodes()[index].prev; }
    T& Value(std::uint16_t index) { return Nodes()[index].value; }
    const T& Value(std::uint16_t index) const { return Nodes()[index].value; }

private:
    Node* Nodes() { return static_cast<Node*>(m_block); }
    const Node* Nodes() const { return static_cast<const Node*>(m_block); }
    std::uint16_t* FreeIndices() {
        return reinterpret_cast<std::uint16_t*>(static_cast<char*>(m_block) +
                                                sizeof(Node) * m_capacity);
    }

    static std::size_t BlockBytes(std::uint32_t capacity) {
        const std::size_t bytes = sizeof(Node) * capacity + sizeof(std::uint16_t) * (capacity - 1);
        return (bytes + 63) & ~std::size_t{63};
    }
    void Allocate(std::uint32_t capacity) {
        m_block = std::aligned_alloc(64, BlockBytes(capacity));
        if (m_block == nullptr) {
            throw std::bad_alloc();
        }
    }

    void* m_block = nullptr;
    std::uint16_t m_capacity = 0;
    std::uint16_t m_count = 0;
};

// Reports a list that cannot grow past 65535 slots through the assertion
// handler; out of line so the header needs no logging.
void FastListReportMaxedOut(const char* function);

template <typename T> bool FastList<T>::Grow() {
    if (m_capacity == kMaxCapacity) {
        FastListReportMaxedOut("FastList<class GSTexture *>::Grow");
        return false;
    }
    const std::uint32_t oldCapacity = m_capacity;
    const std::uint32_t newCapacity = oldCapacity > 32767 ? kMaxCapacity : oldCapacity * 2;
    void* oldBlock = m_block;
    const std::uint16_t* oldFree = reinterpret_cast<const std::uint16_t*>(
        static_cast<char*>(oldBlock) + sizeof(Node) * oldCapacity);
    Allocate(newCapacity);
    std::memcpy(m_block, oldBlock, sizeof(Node) * oldCapacity);
    m_capacity = static_cast<std::uint16_t>(newCapacity);
    std::uint16_t* newFree = FreeIndices();
    std::memcpy(newFree, oldFree, sizeof(std::uint16_t) * (oldCapacity - 1));
    for (std::uint32_t i = oldCapacity; i < newCapacity; ++i) {
        newFree[i - 1] = static_cast<std::uint16_t>(i);
    }
    std::free(oldBlock);
    return true;
}

} // namespace OrvexGs
