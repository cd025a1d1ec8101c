#pragma once
// Small stand-ins of the queued commands and the schedule's tasks and jobs,
// with the class relations the real ones have. The real classes belong to
// the agent, which frame may not include (the scheduler's tests check its
// keys against the same table). Each holds one field so that a round trip
// shows its class and its data intact.

#include "frame/app/intrusive_ptr_serialization.hpp"
#include "frame/app/persisted_keys.hpp"

#include <boost/serialization/base_object.hpp>
#include <boost/serialization/string.hpp>

#include <atomic>
#include <string>

struct counted_t {
    std::atomic<int> refs{0};
    virtual ~counted_t() = default;
};
inline void intrusive_ptr_add_ref(counted_t* p) { ++p->refs; }
inline void intrusive_ptr_release(counted_t* p)
{
    if (--p->refs == 0)
        delete p;
}

#define ZV_STANDIN_BASE(NAME)                                        \
    struct NAME : counted_t {                                        \
        std::string data;                                            \
        template <class A>                                           \
        void serialize(A& ar, unsigned)                              \
        {                                                            \
            ar & data;                                               \
        }                                                            \
    }

#define ZV_STANDIN(NAME, BASE)                                       \
    struct NAME : BASE {                                             \
        template <class A>                                           \
        void serialize(A& ar, unsigned)                              \
        {                                                            \
            ar & boost::serialization::base_object<BASE>(*this);     \
        }                                                            \
    };                                                               \
    ZV_PERSISTED_KEY(NAME)

ZV_STANDIN_BASE(cmd_t);
ZV_STANDIN_BASE(qe_task_t);
ZV_STANDIN_BASE(job_t);

ZV_STANDIN(begin_cmd_t, cmd_t)
ZV_STANDIN(end_cmd_t, cmd_t)
ZV_STANDIN(statistics_cmd_t, cmd_t)
ZV_STANDIN(virus_cmd_t, cmd_t)
// Never registered: it cannot travel through a base pointer.
struct jobx_cmd_t : cmd_t {
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & boost::serialization::base_object<cmd_t>(*this);
    }
};

ZV_STANDIN(log_task_t, qe_task_t)
ZV_STANDIN(qeskan_task_t, qe_task_t)
ZV_STANDIN(run_task_t, qe_task_t)
ZV_STANDIN(at_start_job_t, job_t)
ZV_STANDIN(relative_job_t, job_t)
struct periodic_job_t : job_t {
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & boost::serialization::base_object<job_t>(*this);
    }
};
ZV_STANDIN(every_n_mins_job_t, periodic_job_t)
ZV_STANDIN(hourly_job_t, periodic_job_t)
ZV_STANDIN(daily_job_t, periodic_job_t)
ZV_STANDIN(weekly_job_t, periodic_job_t)
ZV_STANDIN(monthly_job_t, periodic_job_t)
