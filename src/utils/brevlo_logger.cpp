#include "utils/brevlo_logger.h"

#include <atomic>

#include "utils/stderr_json_logger.h"

namespace brevlo {

void BrevloLogger::writeMessage(MessageType, const std::optional<Payload>&) {}

namespace {

// std::atomic<std::shared_ptr> is not in libstdc++ 12; the free atomic functions give the same
// lock-free-for-readers guarantee the audio thread relies on.
std::shared_ptr<BrevloLogger>& holder() {
    static std::shared_ptr<BrevloLogger> instance = std::make_shared<StderrJSONLogger>();
    return instance;
}

}  // namespace

std::shared_ptr<BrevloLogger> BrevloLogging::logger() { return std::atomic_load(&holder()); }

void BrevloLogging::setLogger(std::shared_ptr<BrevloLogger> logger) { std::atomic_store(&holder(), std::move(logger)); }

}  // namespace brevlo
