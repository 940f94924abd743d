// The IUnknown of a COM callback that the system calls on threads of its own choosing: it answers
// for its interface and for IAgileObject, so that COM hands the object over between apartments as
// it is rather than through a proxy (Microsoft's documentation: IAgileObject; a process-loopback
// activation's completion handler must be agile, IActivateAudioInterfaceCompletionHandler), and it
// counts its references atomically, since those threads call AddRef and Release too. A callback
// is made with new and holds one reference; the last Release deletes it.
#pragma once

#include <objidl.h>
#include <unknwn.h>

#include <atomic>

namespace brevlo::windows {

template <class Interface>
class AgileCallback : public Interface, public IAgileObject {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(Interface)) {
            *object = static_cast<Interface*>(this);
        } else if (riid == __uuidof(IAgileObject)) {
            *object = static_cast<IAgileObject*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    AgileCallback() = default;
    virtual ~AgileCallback() = default;

private:
    std::atomic<ULONG> references_{1};
};

}  // namespace brevlo::windows
