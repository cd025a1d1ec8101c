#pragma once
// The station's newbie identifier: a random UUID the station introduces
// itself with while no server has accepted it. The State field `newbie_id` is
// the only copy; the older "newbie-id" file is converted once. Runs on the io
// thread only.

#include <string>

namespace qe::cache {
class manager_t;
}

class qe_newbie_id_t {
public:
    explicit qe_newbie_id_t(qe::cache::manager_t& cache) : cache_(cache) {}

    // The stored identifier; converts the deprecated file when none is
    // stored, and generates one when there still is none or it is unreadable.
    std::string load();
    // Replaces the stored identifier by a fresh one and writes the cache.
    std::string generate();
    // Takes the identifier of "newbie-id" over and removes the file.
    void load_deprecated();

private:
    qe::cache::manager_t& cache_;
};

// A version-4 UUID in its 36-character lower-case text form, from the
// system's random source; raises boost::uuids::entropy_error when it fails.
std::string new_random_uuid();
