#include "platform/coreaudio/main_run_loop.h"

#include <cerrno>
#include <system_error>

#include "platform/coreaudio/core_audio_codes.h"

namespace brevlo::coreaudio {

MainRunLoop::MainRunLoop() {
    CFFileDescriptorContext context{0, this, nullptr, nullptr, nullptr};
    descriptor_.reset(
        CFFileDescriptorCreate(kCFAllocatorDefault, pipe_.readFd(), false, &MainRunLoop::onReadable, &context));
    if (descriptor_) source_.reset(CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, descriptor_.get(), 0));
    if (!source_) {
        if (descriptor_) CFFileDescriptorInvalidate(descriptor_.get());
        throw std::system_error(ENOMEM, std::generic_category(), "CFFileDescriptorCreateRunLoopSource");
    }
    CFFileDescriptorEnableCallBacks(descriptor_.get(), kCFFileDescriptorReadCallBack);
    CFRunLoopAddSource(CFRunLoopGetMain(), source_.get(), kCFRunLoopDefaultMode);
}

MainRunLoop::~MainRunLoop() {
    CFRunLoopRemoveSource(CFRunLoopGetMain(), source_.get(), kCFRunLoopDefaultMode);
    CFFileDescriptorInvalidate(descriptor_.get());
}

hw::RunLoopResult MainRunLoop::runInMode(double seconds) {
    return runLoopResultFromCode(static_cast<std::int32_t>(CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, false)));
}

void MainRunLoop::stop() noexcept { pipe_.signal(); }

void MainRunLoop::onReadable(CFFileDescriptorRef descriptor, CFOptionFlags, void* info) {
    auto* self = static_cast<MainRunLoop*>(info);
    if (self->pipe_.drain()) CFRunLoopStop(CFRunLoopGetMain());
    // Callbacks are one-shot: the next stop needs them armed again.
    CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack);
}

}  // namespace brevlo::coreaudio
