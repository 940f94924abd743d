// The WASAPI model's own rules: the scripts it reads and refuses, what it refuses of a caller, and
// what is left of a process that ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/process_loopback_params.h"
#include "support/wasapi_model/scenario.h"
#include "support/wasapi_model/wasapi_model.h"
// After windows.h, which the model's header brings.
#include <audiopolicy.h>

namespace brevlo::wasapi_model {
namespace {

TEST(WasapiModelScript, ReadsEveryKey) {
    const Scenario s = Scenario::parse(
        "proc=100:440:0.5,proc=101:660:0.25:1.5:0.2,parent=101:100,build=19041,silence=none,gap=0.3:0.2,"
        "discontinuity=0.4,device_change=0.6,activate_fail=0x80070002,session_start=101:0.5,session_start=300:1,"
        "second_endpoint=101");
    ASSERT_EQ(s.processes.size(), 2U);
    EXPECT_EQ(s.processes[1].pid, 101);
    EXPECT_DOUBLE_EQ(s.processes[1].frequency, 660);
    EXPECT_DOUBLE_EQ(s.processes[1].amplitude, 0.25);
    // The fourth and fifth proc fields are optional: 101 gives 1.5 and 0.2, while 100 stops after
    // its amplitude and keeps an exitAfter of -1.
    EXPECT_DOUBLE_EQ(s.processes[1].exitAfter, 1.5);
    EXPECT_DOUBLE_EQ(s.processes[1].startAfter, 0.2);
    EXPECT_DOUBLE_EQ(s.processes[0].exitAfter, -1);
    ASSERT_EQ(s.parents.size(), 1U);
    EXPECT_EQ(s.parents[0].child, 101);
    EXPECT_EQ(s.parents[0].parent, 100);
    EXPECT_EQ(s.build, 19041U);
    EXPECT_EQ(s.silence, SilenceScript::none);
    ASSERT_EQ(s.gaps.size(), 1U);
    EXPECT_DOUBLE_EQ(s.gaps[0].seconds, 0.2);
    EXPECT_EQ(s.discontinuities, std::vector<double>{0.4});
    EXPECT_EQ(s.deviceChanges, std::vector<double>{0.6});
    EXPECT_EQ(s.activateFailure, static_cast<std::int32_t>(0x80070002));
    // A repeated key adds an entry, in script order. 300 has no proc entry in this script, and its
    // session start is still accepted.
    ASSERT_EQ(s.sessionStarts.size(), 2U);
    EXPECT_EQ(s.sessionStarts[1].pid, 300);
    EXPECT_EQ(s.secondEndpoint, std::vector<int>{101});
}

TEST(WasapiModelScript, DefaultsAreAPlainWindows11) {
    const Scenario s = Scenario::parse("");
    EXPECT_EQ(s.build, 22631U);
    EXPECT_EQ(s.silence, SilenceScript::packets);
    EXPECT_FALSE(s.activateFailure);
    // The code may be written in hex or as signed decimal: 0x80070002 is 2147942402, which less
    // 4294967296 gives -2147024894, the same 32 bits.
    EXPECT_EQ(Scenario::parse("activate_fail=-2147024894").activateFailure, static_cast<std::int32_t>(0x80070002));
}

class WasapiModelScriptRefusal : public ::testing::TestWithParam<const char*> {};

TEST_P(WasapiModelScriptRefusal, RefusesWhatItCannotRead) {
    EXPECT_THROW(Scenario::parse(GetParam()), ScenarioError) << GetParam();
}

// Several entries sit just past a limit: three proc fields are too few and six too many, an
// amplitude of 1.5 is too large, and pid 0 is refused. A second proc for the same pid, a process
// that is its own parent and an empty entry after a trailing comma fail too. For activate_fail, 0
// and 0x1 are success codes as HRESULTs, so neither can stand for a failure.
INSTANTIATE_TEST_SUITE_P(Scripts, WasapiModelScriptRefusal,
                         ::testing::Values("proc=100:440", "proc=100:440:0.5:1:2:3", "proc=x:440:0.5",
                                           "proc=100:440:1.5", "proc=0:440:0.5", "proc=100:440:0.5:-2",
                                           "proc=100:440:0.5,proc=100:660:0.5", "parent=5", "parent=5:5", "build=abc",
                                           "build=19041.5", "silence=quiet", "gap=1", "gap=-1:2",
                                           "discontinuity=", "device_change=x", "activate_fail=0", "activate_fail=0x1",
                                           "activate_fail=nope", "session_start=5", "proc=100:440:0.5,", "bogus=1",
                                           "proc", "second_endpoint=x", "second_endpoint=1:2"));

// A process that has ended is gone from the table, cannot be opened to wait for its end, and has
// no session; one that runs hands out a process object that is not signalled yet.
TEST(WasapiModelRules, AnEndedProcessIsGoneAndARunningOneCanBeWaitedFor) {
    // An exitAfter of 0 means 100 has ended by the time it is asked about. 102 is named just as a
    // child of 101, which is enough to list it.
    ModelSystem model(Scenario::parse("proc=100:440:0.5:0,proc=101:660:0.5,parent=102:101"));
    std::vector<int> table;
    for (const hw::ProcessInfo& info : model.listProcesses()) table.push_back(info.pid);
    EXPECT_EQ(table, (std::vector<int>{101, 102}));
    // Clears the thread's last error, so the code read after the next call cannot be a leftover
    // from earlier work.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(model.openProcessEnd(100), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(model.openProcessEnd(555), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HANDLE end = model.openProcessEnd(101);
    ASSERT_NE(end, nullptr);
    // A zero timeout asks for the state without waiting; WAIT_TIMEOUT means the process object is
    // not signalled.
    EXPECT_EQ(WaitForSingleObject(end, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(end);

    IMMDeviceEnumerator* enumerator = nullptr;
    ASSERT_EQ(model.createDeviceEnumerator(&enumerator), S_OK);
    IMMDevice* endpoint = nullptr;
    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint), S_OK);
    IAudioSessionManager2* manager = nullptr;
    ASSERT_EQ(
        endpoint->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&manager)),
        S_OK);
    IAudioSessionEnumerator* sessions = nullptr;
    ASSERT_EQ(manager->GetSessionEnumerator(&sessions), S_OK);
    int count = 0;
    EXPECT_EQ(sessions->GetCount(&count), S_OK);
    // 100 has ended, and 102 is in the table without a proc entry, so it has no session.
    EXPECT_EQ(count, 1) << "only 101's session";
    sessions->Release();
    manager->Release();
    endpoint->Release();
    enumerator->Release();
}

// A completion handler that is not agile.
class PlainHandler final : public IActivateAudioInterfaceCompletionHandler {
public:
    // Answers for two interfaces and refuses the rest. A query for IAgileObject therefore gets
    // E_NOINTERFACE, which is what makes this handler not agile.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid != __uuidof(IUnknown) && riid != __uuidof(IActivateAudioInterfaceCompletionHandler)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Reaching zero deletes nothing, because the handler lives on the test's stack.
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override { return S_OK; }
    // Starts at 1 for the test's own hold, so 1 at the end means that references taken were given
    // back.
    ULONG references = 1;
};

TEST(WasapiModelRules, RefusesAHandlerThatIsNotAgileAndParametersThatAreNoBlob) {
    ModelSystem model(Scenario::parse("proc=100:440:0.5"));
    PlainHandler handler;
    windows::AUDIOCLIENT_ACTIVATION_PARAMS params{};
    params.ActivationType = windows::AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
    params.ProcessLoopbackParams.TargetProcessId = 100;
    PROPVARIANT blob{};
    blob.vt = VT_BLOB;
    // The blob points at params and does not copy it, so params has to outlive the calls that use
    // the blob.
    blob.blob.cbSize = sizeof(params);
    blob.blob.pBlobData = reinterpret_cast<BYTE*>(&params);
    IActivateAudioInterfaceAsyncOperation* operation = nullptr;
    EXPECT_EQ(model.activateAudioInterfaceAsync(windows::VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, __uuidof(IAudioClient),
                                                &blob, &handler, &operation),
              E_INVALIDARG);
    EXPECT_EQ(operation, nullptr);
    // A zeroed PROPVARIANT has type VT_EMPTY, so it carries no activation parameters.
    PROPVARIANT empty{};
    EXPECT_EQ(model.activateAudioInterfaceAsync(windows::VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, __uuidof(IAudioClient),
                                                &empty, &handler, &operation),
              E_INVALIDARG);
    EXPECT_EQ(
        model.activateAudioInterfaceAsync(L"{0.0.0.00000000}", __uuidof(IAudioClient), &blob, &handler, &operation),
        E_INVALIDARG);
    // A reference kept past the refusal would point at a stack object that is gone when the test
    // returns.
    EXPECT_EQ(handler.references, 1U) << "a refused activation keeps no reference";
    EXPECT_TRUE(model.activations().empty());
}

// What the model answers a caller that breaks the rules the layer must keep.
TEST(WasapiModelRules, ActivationWantsTheLoopbackDeviceAnAgileHandlerAndReleasesEverything) {
    // The count is not tied to one model, so the test compares it with this starting value and not
    // with zero.
    const long aliveBefore = objectCounts().alive;
    {
        // The inner scope destroys the model before the final count, so objects it holds itself
        // are gone by then as well.
        ModelSystem model(Scenario::parse("proc=100:440:0.5"));
        IActivateAudioInterfaceAsyncOperation* operation = nullptr;
        PROPVARIANT empty{};
        // The missing handler gives E_POINTER although the parameters are empty too, unlike the
        // E_INVALIDARG that a handler which is present but refused gets.
        EXPECT_EQ(model.activateAudioInterfaceAsync(L"VAD\\Process_Loopback", __uuidof(IAudioClient), &empty, nullptr,
                                                    &operation),
                  E_POINTER);
        IMMDeviceEnumerator* enumerator = nullptr;
        ASSERT_EQ(model.createDeviceEnumerator(&enumerator), S_OK);
        IMMDeviceCollection* endpoints = nullptr;
        ASSERT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &endpoints), S_OK);
        UINT count = 0;
        EXPECT_EQ(endpoints->GetCount(&count), S_OK);
        // Two active render endpoints exist even though the script names no second_endpoint.
        EXPECT_EQ(count, 2U);
        // Shows that the counter moves while objects are held; otherwise the equality at the end
        // would prove nothing.
        EXPECT_GT(objectCounts().alive, aliveBefore);
        endpoints->Release();
        enumerator->Release();
    }
    EXPECT_EQ(objectCounts().alive, aliveBefore);
}

}  // namespace
}  // namespace brevlo::wasapi_model
