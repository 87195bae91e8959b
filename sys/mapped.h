// Memory straight from mmap, never from the heap: the working space of code that runs inside
// a process whose heap is measured or recorded. Freeing a block that the C library had mapped
// would raise its mapping threshold, and the heap's later large blocks would then come from
// its main arena instead of mappings of their own: the heap would not be the one its program
// has. Mappings never touch that heap, and untouched pages cost nothing.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// `bytes` of private anonymous memory, zeroed, reserving no swap (pages are given as they are
// touched); null when the system refuses it or `bytes` is 0.
inline void* sys_map(size_t bytes) {
    if (bytes == 0) {
        return nullptr;
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Gives back a mapping of sys_map; nothing for null.
inline void sys_unmap(void* p, size_t bytes) {
    if (p != nullptr) {
        munmap(p, bytes);
    }
}

// An allocator of mapped memory for the standard containers: each allocation a mapping of its
// own, std::bad_alloc when the system refuses one.
template <class T>
struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) {}  // NOLINT: converts, as allocators do
    T* allocate(size_t n) {
        void* p = n <= SIZE_MAX / sizeof(T) ? sys_map(n * sizeof(T)) : nullptr;
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) { sys_unmap(p, n * sizeof(T)); }
    bool operator==(const MappedAllocator&) const { return true; }
};

// A vector whose elements live in mapped memory.
template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

// A growable array of trivially copyable T in one mapping of sys_map, for code that must not
// throw: the trace reader's and the replay preparation's tables, the workers' samples. Grows
// by doubling (mremap, Linux's); pages not yet touched cost nothing. reserve, resize_zeroed and
// push_back return false when the system refuses the memory, and the array is then as it was.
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
        void* mapped = nullptr;
        if (data_ == nullptr) {
            mapped = sys_map(capacity * sizeof(T));
        } else {
            mapped = mremap(data_, capacity_ * sizeof(T), capacity * sizeof(T), MREMAP_MAYMOVE);
            mapped = mapped == MAP_FAILED ? nullptr : mapped;
        }
        if (mapped == nullptr) {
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
        sys_unmap(data_, capacity_ * sizeof(T));
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
