// Scratch memory that each thread keeps from one call to the next, held so that running short of
// memory can never make the C library end the program.
//
// A thread_local object with a destructor has that destructor registered with the C library on
// each thread's first use (__cxa_thread_atexit_impl), and glibc ends the program with SIGABRT ("failed
// to register TLS destructor: out of memory") when the memory for that record is refused: the
// program's clean-up never runs. So scratch kept per thread is held here instead:
//  - each thread has a fixed table of pointers, one slot per kind of scratch: a thread_local array
//    with no destructor, whose use registers nothing;
//  - a kind's object is made with `new` on the thread's first get(), so that a refusal is a
//    std::bad_alloc, which the callers already say in words or turn into a result code;
//  - the objects are deleted when the thread ends, by the destructor of one pthread key that all
//    kinds share. The key is made when the library is loaded, among the process's first 32 keys,
//    whose values glibc keeps in the thread's own descriptor: setting it allocates nothing. (Should
//    it ever not be, a refused setting is a std::bad_alloc as well and the new object goes at once.)
// The main thread runs no key destructors when the program ends; what it holds stays reachable
// from its table to the end, as a static's memory would.
//
// A kind is a ThreadScratch<T> at namespace scope, which takes its slot when its library is loaded
// (no slot is ever given back: a library holding a kind stays loaded, as all of ours do):
//   platform::ThreadScratch<RowScratch> gRows;
//   RowScratch& s = gRows.get();  // once per call or band: a call into the library and a look-up
#pragma once

namespace platform {

namespace detail {

// The kinds the table has room for: ours are a handful.
constexpr unsigned kScratchKinds = 32;

// A new kind whose objects `destroy` deletes: its slot.
unsigned addScratchKind(void (*destroy)(void*));
// The calling thread's table of kScratchKinds slots, null where it holds nothing.
void** threadScratchSlots();
// Puts `made`, just made for kind `slot`, in the calling thread's table; deletes it and throws
// std::bad_alloc when it could not be kept for deleting at the thread's end.
void holdThreadScratch(unsigned slot, void* made);

}  // namespace detail

template <class T>
class ThreadScratch {
public:
    ThreadScratch() : slot_(detail::addScratchKind(&destroy)) {}
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;

    // The calling thread's T, value-initialized on its first call; std::bad_alloc when no memory
    // is left for it.
    T& get() const {
        void* held = detail::threadScratchSlots()[slot_];
        return *static_cast<T*>(held ? held : make());
    }
    // The calling thread's T, or null when it has not made one (nothing is made).
    T* find() const { return static_cast<T*>(detail::threadScratchSlots()[slot_]); }

private:
    static void destroy(void* p) { delete static_cast<T*>(p); }
    __attribute__((noinline)) void* make() const {
        T* made = new T();
        detail::holdThreadScratch(slot_, made);
        return made;
    }

    const unsigned slot_;
};

}  // namespace platform
