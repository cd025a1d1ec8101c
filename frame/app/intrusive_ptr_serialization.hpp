#pragma once
// Serialization of boost::intrusive_ptr as the tracked raw pointer it holds:
// an object reached through several pointers is stored once and shared again
// on load, and the class is found by its export key when the pointer's type
// is a base.

#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_free.hpp>

namespace boost::serialization {

template <class Archive, class T>
void save(Archive& ar, const boost::intrusive_ptr<T>& ptr, unsigned int)
{
    T* raw = ptr.get();
    ar << boost::serialization::make_nvp("px", raw);
}

template <class Archive, class T>
void load(Archive& ar, boost::intrusive_ptr<T>& ptr, unsigned int)
{
    T* raw = nullptr;
    ar >> boost::serialization::make_nvp("px", raw);
    ptr.reset(raw);
}

template <class Archive, class T>
void serialize(Archive& ar, boost::intrusive_ptr<T>& ptr, unsigned int version)
{
    boost::serialization::split_free(ar, ptr, version);
}

}  // namespace boost::serialization
