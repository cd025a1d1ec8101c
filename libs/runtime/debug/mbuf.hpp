#pragma once
// A text pointer with an optional malloc'ed block behind it; used for
// demangled type and symbol names.

namespace runtime {

class mbuf_t {
public:
    mbuf_t() = default;
    ~mbuf_t();
    mbuf_t(const mbuf_t& other);
    mbuf_t(mbuf_t&& other) noexcept;
    mbuf_t& operator=(const mbuf_t& other);
    mbuf_t& operator=(mbuf_t&& other) noexcept;

    // Demangles `mangled` into the buffer; the raw name is shown when the
    // demangler fails. A null name leaves the buffer unchanged.
    void demangle(const char* mangled);

    const char* text() const { return text_; }

private:
    const char* text_ = nullptr;
    char* owned_ = nullptr;
};

}  // namespace runtime
