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

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/throw_exception.hpp>

#include <algorithm>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

template <class Format>
class checked_iarchive final : public boost::archive::text_iarchive_impl<checked_iarchive<Format>> {
    using base_t = boost::archive::text_iarchive_impl<checked_iarchive<Format>>;
    using serializer_t = boost::archive::detail::basic_iserializer;
    using pointer_serializer_t = boost::archive::detail::basic_pointer_iserializer;
    using finder_t = const pointer_serializer_t* (*)(const boost::serialization::extended_type_info&);
    friend class boost::archive::detail::interface_iarchive<checked_iarchive>;
    friend class boost::archive::basic_text_iarchive<checked_iarchive>;
    friend class boost::archive::load_access;

public:
    explicit checked_iarchive(std::istream& in) : base_t(in, 0) { this->init(); }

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

private:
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
