// A bounded single-producer single-consumer queue of trivially copyable items.
//
// All memory is allocated by the constructor; push and pop never allocate,
// lock or wait. One thread pushes, one other thread pops; which thread plays
// which part is fixed by the owner (e.g. main pushes commands, audio pops).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace velmora::ds::engine {

template <class T>
class SpscQueue {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // `capacity` is rounded up to a power of two.
  explicit SpscQueue(std::size_t capacity) {
    std::size_t size = 2;
    while (size < capacity) size *= 2;
    mask_ = size - 1;
    items_ = std::make_unique<T[]>(size);
  }
  SpscQueue(const SpscQueue&) = delete;
  SpscQueue& operator=(const SpscQueue&) = delete;

  std::size_t capacity() const { return mask_ + 1; }

  // [producer] false when full.
  bool push(const T& item) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) > mask_) return false;
    items_[tail & mask_] = item;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // [producer] How many more items fit for sure (the consumer may free more).
  std::size_t freeSpace() const {
    return capacity() - (tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire));
  }

  // [consumer]
  bool empty() const { return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_acquire); }

  // [consumer] false when empty.
  bool pop(T& out) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    out = items_[head & mask_];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

 private:
  // The two indices live on their own cache lines so that the threads do not
  // keep stealing each other's line.
  static constexpr std::size_t kLine = 64;
  alignas(kLine) std::atomic<std::size_t> head_{0};  // next item to pop
  alignas(kLine) std::atomic<std::size_t> tail_{0};  // next free slot
  alignas(kLine) std::size_t mask_ = 0;
  std::unique_ptr<T[]> items_;
};

}  // namespace velmora::ds::engine
