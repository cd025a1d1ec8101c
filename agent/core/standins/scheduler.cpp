#include "agent/core/standins/scheduler.hpp"

#include <boost/make_shared.hpp>

namespace qe::standin {

boost::shared_ptr<scheduler_t> scheduler_t::create(qe_inventory_t& owner) { return boost::make_shared<scheduler_t>(owner); }

void scheduler_t::start(bool first)
{
    if (first && starts_ == 0 && !stopped_)
        ++starts_;
}

void scheduler_t::stop() { stopped_ = true; }

}  // namespace qe::standin
