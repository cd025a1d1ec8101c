#pragma once
// A text input archive with the checks Boost 1.81 lacks, made before the
// library acts on what it read. The library trusts an archive's class table:
// it indexes its table with a class id as read, resolves a class name to any
// class exported for the archive type, and on a tracking flag notes the
// address of whatever it reads next - a temporary on the stack among them -
// for a later pointer to take. So a pointer's class id must name a class met
// before or the next new one; a new class's name must be one of this
// archive's classes not met before; and a tracking flag must be the one this
// build writes for its class. The classes are noted in the order the library
// numbers them, at the same calls.
//
// Each stored format gets an archive type of its own,
//
//   struct queue_archive_t { static constexpr const char* name = "queue archive"; };
//   using queue_iarchive = checked_iarchive<queue_archive_t>;
//   BOOST_SERIALIZATION_REGISTER_ARCHIVE(queue_iarchive)
//
// so that only the classes exported where it is registered resolve in it: a
// stored text cannot make the reader build an object of another format's
// class. The archive's library templates are instantiated in a unit of their
// own (checked_iarchive_impl.hpp), never beside Boost's own archives.
//
// The library also sizes a collection or a string by the count or length it
// reads before it reads the items: every element takes at least one
// character of the text and every string its length, so a count or a length
// beyond the characters left is refused before anything is allocated for it.
// The text is read in place, in the classic locale, and must outlive the
// archive.

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/throw_exception.hpp>

#include <algorithm>
#include <cstddef>
#include <istream>
#include <locale>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace checked_iarchive_detail {

// The text as a stream that reads it in place and knows what is left of it;
// a base of the archive, so that it is there before the library's part.
class text_input_t {
protected:
    explicit text_input_t(std::string_view text) : buffer_(text), stream_(&buffer_)
    {
        stream_.imbue(std::locale::classic());
    }
    std::size_t left() const { return buffer_.left(); }
    std::istream& stream() { return stream_; }

private:
    // Only read from: the get area is never written through.
    class buffer_t final : public std::streambuf {
    public:
        explicit buffer_t(std::string_view text)
        {
            char* begin = const_cast<char*>(text.data());
            setg(begin, begin, begin + text.size());
        }
        std::size_t left() const { return static_cast<std::size_t>(egptr() - gptr()); }
    };

    buffer_t buffer_;
    std::istream stream_;
};

}  // namespace checked_iarchive_detail

template <class Format>
class checked_iarchive final : private checked_iarchive_detail::text_input_t,
                               public boost::archive::text_iarchive_impl<checked_iarchive<Format>> {
    using input_t = checked_iarchive_detail::text_input_t;
    using base_t = boost::archive::text_iarchive_impl<checked_iarchive<Format>>;
    using serializer_t = boost::archive::detail::basic_iserializer;
    using pointer_serializer_t = boost::archive::detail::basic_pointer_iserializer;
    using finder_t = const pointer_serializer_t* (*)(const boost::serialization::extended_type_info&);
    friend class boost::archive::detail::interface_iarchive<checked_iarchive>;
    friend class boost::archive::basic_text_iarchive<checked_iarchive>;
    friend class boost::archive::load_access;

public:
    explicit checked_iarchive(std::string_view text) : input_t(text), base_t(input_t::stream(), 0) { this->init(); }

    // The library's loading calls these by the archive's own type.
    void register_basic_serializer(const serializer_t& bis)
    {
        note(bis);
        base_t::register_basic_serializer(bis);
    }
    void load_object(void* t, const serializer_t& bis)
    {
        note(bis);
        expect_tracking(bis);
        base_t::load_object(t, bis);
    }
    const pointer_serializer_t* load_pointer(void*& t, const pointer_serializer_t* bpis, finder_t finder)
    {
        pointer_type_ = bpis;
        finder_ = finder;
        return base_t::load_pointer(t, bpis, finder);
    }

    template <class T>
    void load_override(T& t)
    {
        base_t::load_override(t);
    }
    // The first field of every pointer.
    void load_override(boost::archive::class_id_type& t)
    {
        base_t::load_override(t);
        const int id = t;
        if (t == BOOST_SERIALIZATION_NULL_POINTER_TAG)
            return;
        if (id < 0 || static_cast<size_t>(id) > classes_.size())
            refuse_class();
        if (static_cast<size_t>(id) < classes_.size())
            expect_tracking(*classes_[id]);
        else if (pointer_type_ && !pointer_type_->get_basic_serializer().is_polymorphic())
            add_new(pointer_type_->get_basic_serializer());
    }
    // Read after the id of a new class.
    void load_override(boost::archive::class_name_type& t)
    {
        base_t::load_override(t);
        const auto* type = boost::serialization::extended_type_info::find(t);
        const pointer_serializer_t* bpis = type && finder_ ? finder_(*type) : nullptr;
        if (!bpis)
            refuse_class();
        add_new(bpis->get_basic_serializer());
    }
    // Read with a class's version, the first time the class appears.
    void load_override(boost::archive::tracking_type& t)
    {
        base_t::load_override(t);
        if (!expected_tracking_ || t.t != *expected_tracking_)
            throw std::runtime_error(std::string("tracking flag unlike the class's in ") + Format::name);
        expected_tracking_.reset();
    }
    // The element count of every collection.
    void load_override(boost::serialization::collection_size_type& t)
    {
        base_t::load_override(t);
        expect_left(t, "count");
    }

    // Every string, class names among them: the library's own reading, with
    // the length checked before the string is sized, and a string that
    // breaks off refused (the library would keep it filled up with zeros).
    using base_t::load;
    void load(std::string& s)
    {
        std::size_t size = 0;
        *this >> size;
        expect_left(size, "string length");
        this->is.get();  // the blank after the length
        s.resize(size);
        if (size > 0 && !this->is.read(s.data(), static_cast<std::streamsize>(size)))
            boost::serialization::throw_exception(
                boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    }

private:
    void expect_left(std::size_t size, const char* what) const
    {
        if (size > input_t::left())
            throw std::runtime_error(std::string(what) + " beyond the text left in " + Format::name);
    }
    [[noreturn]] static void refuse_class()
    {
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::unregistered_class));
    }
    void note(const serializer_t& bis)
    {
        if (std::find(classes_.begin(), classes_.end(), &bis) == classes_.end())
            classes_.push_back(&bis);
    }
    // The library numbers a new class with the id read and would index its
    // table past the end if the class had a number already.
    void add_new(const serializer_t& bis)
    {
        if (std::find(classes_.begin(), classes_.end(), &bis) != classes_.end())
            refuse_class();
        classes_.push_back(&bis);
        expect_tracking(bis);
    }
    void expect_tracking(const serializer_t& bis) { expected_tracking_ = bis.tracking(this->get_flags()); }

    std::vector<const serializer_t*> classes_;
    std::optional<bool> expected_tracking_;
    const pointer_serializer_t* pointer_type_ = nullptr;
    finder_t finder_ = nullptr;
};
