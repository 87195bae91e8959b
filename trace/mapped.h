// Memory straight from mmap, never from the heap: the reader's and the replay preparation's
// working space, so that preparing a trace leaves the heap that is then measured as it was.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

// A growable array of trivially copyable T in one private anonymous mapping. Grows by
// doubling (mremap); pages not yet touched cost nothing. push_back returns false when the
// system refuses the memory.
template <typename T>
class MappedArray {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    MappedArray() = default;
    ~MappedArray() { release(); }
    MappedArray(const MappedArray&) = delete;
    MappedArray& operator=(const MappedArray&) = delete;
    MappedArray(MappedArray&& other) noexcept { *this = std::move(other); }
    MappedArray& operator=(MappedArray&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }

    // Room for `count` elements, all zero; false if the system refuses it.
    bool resize_zeroed(size_t count) {
        if (!reserve(count)) {
            return false;
        }
        if (count > size_) {
            std::memset(static_cast<void*>(data_ + size_), 0, (count - size_) * sizeof(T));
        }
        size_ = count;
        return true;
    }

    bool reserve(size_t count) {
        if (count <= capacity_) {
            return true;
        }
        size_t capacity = capacity_ == 0 ? 4096 / sizeof(T) + 1 : capacity_;
        while (capacity < count) {
            if (capacity > SIZE_MAX / 2 / sizeof(T)) {
                return false;
            }
            capacity *= 2;
        }
        void* mapped =
            data_ == nullptr
                ? mmap(nullptr, capacity * sizeof(T), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                : mremap(data_, capacity_ * sizeof(T), capacity * sizeof(T), MREMAP_MAYMOVE);
        if (mapped == MAP_FAILED) {
            return false;
        }
        data_ = static_cast<T*>(mapped);
        capacity_ = capacity;
        return true;
    }

    bool push_back(const T& value) {
        if (size_ == capacity_ && !reserve(size_ + 1)) {
            return false;
        }
        data_[size_++] = value;
        return true;
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    // Bytes mapped, for a caller that states its footprint.
    size_t mapped_bytes() const { return capacity_ * sizeof(T); }

  private:
    void release() {
        if (data_ != nullptr) {
            munmap(data_, capacity_ * sizeof(T));
        }
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
