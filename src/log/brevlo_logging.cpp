// The process-wide logger. Kept apart from the interface so that the interface knows nothing of
// the one implementation the process starts with.
#include <atomic>

#include "log/brevlo_logger.h"
#include "log/stderr_json_logger.h"

namespace brevlo {

namespace {

// std::atomic<std::shared_ptr> is not in libstdc++ 12; the free atomic functions give the same
// safety between threads (through a small lock pool, which is why the audio thread never logs).
std::shared_ptr<BrevloLogger>& holder() {
    static std::shared_ptr<BrevloLogger> instance = std::make_shared<StderrJSONLogger>();
    return instance;
}

}  // namespace

std::shared_ptr<BrevloLogger> BrevloLogging::logger() { return std::atomic_load(&holder()); }

void BrevloLogging::setLogger(std::shared_ptr<BrevloLogger> logger) { std::atomic_store(&holder(), std::move(logger)); }

}  // namespace brevlo
