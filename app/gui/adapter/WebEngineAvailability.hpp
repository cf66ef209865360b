#pragma once

namespace kestrune {

// Whether the support page's web engine can start in this process. The
// engine ends the whole process where its sandbox cannot run: as root
// without the sandbox switched off, or where the kernel gives no user
// namespaces. There the sheet shows its offline notice instead, and the host
// keeps serving.
struct WebEngineAvailability {
  struct Facts {
    bool root = false;
    // --no-sandbox in the engine's flags or arguments, or its sandbox switch.
    bool sandboxDisabled = false;
    // Unprivileged user namespaces, which the engine's sandbox needs.
    bool userNamespaces = true;
  };

  static bool usable(const Facts& facts);
  // What the sheet says in place of the page where the engine cannot run, in
  // the app's own language whatever the owner's locale: why, and that the
  // address below opens in a browser. Empty where the engine runs.
  static const char* unusableNotice(const Facts& facts);
  // The facts of the running process.
  static Facts ofThisProcess();
};

}  // namespace kestrune
