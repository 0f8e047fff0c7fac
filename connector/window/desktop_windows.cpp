#include "desktop.h"

// windows.h first: the others build on its types.
#include <windows.h>

#include <oleauto.h>
#include <shobjidl.h>

namespace vx::desktop {

void set_application_id() {
  SetCurrentProcessExplicitAppUserModelID(L"Vorlantix.Connector");
}

namespace {

// UI Automation's notification event, which Narrator and other screen
// readers read out, exists from Windows 10 1709 on. Its functions are looked
// up when first needed, so the program still starts where they are missing
// (earlier Windows, Wine).
using HostProviderFromHwnd = HRESULT(WINAPI*)(HWND, IUnknown**);
using RaiseNotificationEvent = HRESULT(WINAPI*)(IUnknown*, int, int, BSTR, BSTR);
using ClientsAreListening = BOOL(WINAPI*)();

struct Automation {
  HostProviderFromHwnd host_provider = nullptr;
  RaiseNotificationEvent raise_notification = nullptr;
  ClientsAreListening clients_listening = nullptr;
};

template <typename Function>
Function look_up(HMODULE module, const char* name) {
  // Through a function type without arguments, which any function pointer
  // converts to and from without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const Automation& automation() {
  static const Automation found = [] {
    Automation a;
    HMODULE module = LoadLibraryW(L"uiautomationcore.dll");
    if (module == nullptr) return a;
    a.host_provider = look_up<HostProviderFromHwnd>(module, "UiaHostProviderFromHwnd");
    a.raise_notification = look_up<RaiseNotificationEvent>(module, "UiaRaiseNotificationEvent");
    a.clients_listening = look_up<ClientsAreListening>(module, "UiaClientsAreListening");
    return a;
  }();
  return found;
}

// The platform's NotificationKind_Other, NotificationProcessing_ImportantMostRecent
// and NotificationProcessing_MostRecent.
constexpr int KIND_OTHER = 4;
constexpr int IMPORTANT_MOST_RECENT = 1;
constexpr int MOST_RECENT = 3;

}  // namespace

void announce(std::uintptr_t window, std::u16string_view text, Urgency urgency) {
  const Automation& uia = automation();
  if (uia.host_provider == nullptr || uia.raise_notification == nullptr || text.empty()) return;
  if (uia.clients_listening != nullptr && uia.clients_listening() == FALSE) return;
  IUnknown* provider = nullptr;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a native window handle
  if (FAILED(uia.host_provider(reinterpret_cast<HWND>(window), &provider)) || provider == nullptr) {
    return;
  }
  BSTR message = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()),
                                   static_cast<UINT>(text.size()));
  BSTR activity = SysAllocString(L"Vorlantix.Connector.Status");
  uia.raise_notification(provider, KIND_OTHER,
                         urgency == Urgency::important ? IMPORTANT_MOST_RECENT : MOST_RECENT,
                         message, activity);
  SysFreeString(activity);
  SysFreeString(message);
  provider->Release();
}

}  // namespace vx::desktop
