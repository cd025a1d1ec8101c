#pragma once
// The library templates of one checked_iarchive type, instantiated in a unit
// of their own:
//
//   #include "frame/app/checked_iarchive_impl.hpp"
//   #include "agent/core/queue_archive.hpp"
//   ZV_INSTANTIATE_CHECKED_IARCHIVE(queue_iarchive)
//
// That unit must name no other archive and export no class. Boost's .ipp
// files make every archive's serializer map instantiable where they are
// seen: a unit that also uses text_iarchive or text_oarchive would put a
// second copy of those archives' maps and look-ups into the program, beside
// the library's, and a class registered in one is not found through the
// other (a null pointer serializer at load time).

#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>

#include "frame/app/checked_iarchive.hpp"

#define ZV_INSTANTIATE_CHECKED_IARCHIVE(A)                                   \
    template class boost::archive::detail::archive_serializer_map<A>;       \
    template class boost::archive::basic_text_iarchive<A>;                  \
    template class boost::archive::text_iarchive_impl<A>;
