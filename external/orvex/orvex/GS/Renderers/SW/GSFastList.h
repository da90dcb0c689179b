/*
 * Keeps values in front-to-back order and hands out indices that stay valid while the array grows.
 * InsertFront takes a free index from the stack and links it right after the sentinel; Erase
 * unlinks it and pushes it back. A walk starts at First(), follows Next() and stops once IsEnd()
 * sees index 0. Growth and Clear() replace the allocation, so references from Value() end there,
 * and Clear() voids the indices as well.
 */
#pragma once

// An intrusive doubly linked list in one array, addressed by 16-bit node
// indices: node 0 is the sentinel, freed indices go on a stack. Nodes and the
// stack share one 64-byte aligned allocation.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "orvex/common/Assertions.h"

namespace isa_native {

template <class T> class GSFastList {
public:
    // Counts the sentinel, so at most 65534 values fit.
    static constexpr std::uint32_t kMaxCapacity = 65535;

    GSFastList() { Allocate(4); }
    ~GSFastList() { std::free(m_nodes); }
    GSFastList(const GSFastList&) = delete;
    GSFastList& operator=(const GSFastList&) = delete;

    // Pushes to the front; the node index, or 0 when the list is full.
    std::uint16_t InsertFront(const T& value) {
        // The sentinel takes one node, so capacity 4 is full at m_top 3.
        if (m_top + 1u == m_capacity && !Grow())
            return 0;
        const std::uint16_t idx = m_stack[m_top++];
        m_nodes[idx].value = value;
        Link(idx);
        return idx;
    }
    // Needs the index of a live node, not 0; the next InsertFront reuses it first.
    void Erase(std::uint16_t idx) {
        Unlink(idx);
        m_stack[--m_top] = idx;
    }
    void MoveFront(std::uint16_t idx) {
        Unlink(idx);
        Link(idx);
    }
    // An empty list of capacity 4.
    void Clear() {
        std::free(m_nodes);
        Allocate(4);
    }

    std::uint16_t First() const { return m_nodes[0].next; }
    std::uint16_t Next(std::uint16_t idx) const { return m_nodes[idx].next; }
    bool IsEnd(std::uint16_t idx) const { return idx == 0; }
    T& Value(std::uint16_t idx) { return m_nodes[idx].value; }
    std::uint32_t Size() const { return m_top; }
    std::uint32_t Capacity() const { return m_capacity; }

private:
    struct Node {
        T value;
        std::uint16_t next;
        std::uint16_t prev;
    };

    static std::size_t Bytes(std::uint32_t capacity) {
        // With 8-byte nodes and capacity 4 this is 32 + 6 = 38, rounded up to 64, since
        // aligned_alloc wants a multiple of the alignment.
        const std::size_t raw = capacity * sizeof(Node) + (capacity - 1) * 2;
        return (raw + 63) & ~std::size_t{63};
    }
    void Allocate(std::uint32_t capacity) {
        m_nodes = static_cast<Node*>(std::aligned_alloc(64, Bytes(capacity)));
        if (m_nodes == nullptr)
            throw std::bad_alloc();
        m_capacity = capacity;
        m_stack = reinterpret_cast<std::uint16_t*>(m_nodes + capacity);
        for (std::uint32_t i = 0; i + 1 < capacity; i++)
            m_stack[i] = static_cast<std::uint16_t>(i + 1);
        m_top = 0;
        m_nodes[0] = Node{T{}, 0, 0};
    }
    bool Grow() {
        if (m_capacity >= kMaxCapacity) {
            assertionFailed(__FILE__, __LINE__, "GSFastList::Grow",
                            "FastList size maxed out at USHRT_MAX (65535) elements, cannot grow "
                            "futhermore.");
            return false;
        }
        // Doubling 32768 would give 65536, past the limit, so the last step goes to 65535.
        const std::uint32_t grown = m_capacity >= 32768 ? kMaxCapacity : m_capacity * 2;
        auto* nodes = static_cast<Node*>(std::aligned_alloc(64, Bytes(grown)));
        if (nodes == nullptr)
            return false;
        // Nodes move as raw bytes, so T must be trivially copyable.
        std::memcpy(static_cast<void*>(nodes), m_nodes, m_capacity * sizeof(Node));
        auto* stack = reinterpret_cast<std::uint16_t*>(nodes + grown);
        std::memcpy(stack, m_stack, (m_capacity - 1) * 2);
        // Growing from 4 to 8 keeps the three old entries and appends indices 4 to 7.
        for (std::uint32_t i = m_capacity - 1; i + 1 < grown; i++)
            stack[i] = static_cast<std::uint16_t>(i + 1);
        std::free(m_nodes);
        m_nodes = nodes;
        m_stack = stack;
        m_capacity = grown;
        return true;
    }
    void Link(std::uint16_t idx) {
        // In an empty list this is 0, so the sentinel's prev also becomes idx and the ring closes.
        const std::uint16_t first = m_nodes[0].next;
        m_nodes[idx].next = first;
        m_nodes[idx].prev = 0;
        m_nodes[first].prev = idx;
        m_nodes[0].next = idx;
    }
    void Unlink(std::uint16_t idx) {
        const std::uint16_t n = m_nodes[idx].next, p = m_nodes[idx].prev;
        m_nodes[p].next = n;
        m_nodes[n].prev = p;
    }

    Node* m_nodes = nullptr;
    std::uint16_t* m_stack = nullptr;
    std::uint32_t m_capacity = 0;
    // Number of live nodes, and also the stack position of the next free index.
    std::uint32_t m_top = 0;
};

} // namespace isa_native
