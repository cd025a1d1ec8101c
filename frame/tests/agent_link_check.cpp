// Linked exactly like zarvo-qeagent: a schema extension that no code of the
// program names still registers, so an incomplete one makes the message
// invalid instead of passing as an unknown field.

#include "frame/app/startup_link.hpp"
#include "schemas/configd_qeagent_ipc.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdio>

int main()
{
    const auto* extension = google::protobuf::DescriptorPool::generated_pool()->FindExtensionByName("zv.kv_stat");
    if (!extension) {
        std::puts("zv.kv_stat is not registered");
        return 1;
    }
    zv::Configd2QEAgentMessage message;
    message.set_tag(zv::Configd2QEAgentMessage::STAT_NOTIFICATION);
    zv::AppStat* stat = message.add_stat();
    stat->set_app(zv::APP_KORVEL);
    stat->set_pid(12);
    // The engine's statistics without their required client counters.
    stat->GetReflection()->MutableUnknownFields(stat)->AddLengthDelimited(extension->number(), "");
    zv::Configd2QEAgentMessage read;
    if (read.ParseFromString(message.SerializeAsString())) {
        std::puts("a statistics record with an incomplete engine extension was accepted");
        return 1;
    }
    return 0;
}
