// The Ravonel control: one instance per placement on a panel screen. It bridges order
// records between the data server and the PLC on a one-second tick, reports its state
// code to the PLC and shows how the communication stands on its own surface.
//
// The host binds the module's outside world (BindOutside) before it creates a control,
// hands the control its surface, calls the public members and delivers the events of
// the surface elements to the handlers below. Nothing the control does raises to its host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "outside/Server.h"
#include "outside/Surface.h"
#include "records/Records.h"

namespace ravonel {

// The identity under which hosts register and look up the control.
namespace identity {
inline constexpr const char* kTypeLibrary = "XOQ_Ravonel";
inline constexpr const char* kTypeLibraryId = "{CADC3A7D-7C1D-45A2-B8CA-FF7709D670D7}";
inline constexpr int kTypeLibraryMajor = 1;
inline constexpr int kTypeLibraryMinor = 0;
inline constexpr int kTypeLibraryLocale = 0x409;
inline constexpr const char* kClass = "Ravonel";
inline constexpr const char* kClassId = "{1B0CFFC3-BF21-4ABF-98E6-B8D42E87F693}";
inline constexpr const char* kInterface = "_Ravonel";
inline constexpr const char* kInterfaceId = "{91762CC5-7711-4771-941C-F84BCEC93106}";
inline constexpr const char* kEventInterface = "__Ravonel";  // raises no events
inline constexpr const char* kEventInterfaceId = "{96479C49-79FF-4F86-B622-A0C90A2EFCE2}";
}  // namespace identity

class Ravonel {
  public:
    // Creating the control runs Control_Initialize; its timer stays disabled.
    explicit Ravonel(const Surface& surface);
    // The host's destruction of the control runs Control_Terminate.
    ~Ravonel();
    Ravonel(const Ravonel&) = delete;
    Ravonel& operator=(const Ravonel&) = delete;

    // Public members.
    void Init(std::int16_t& Nummer, std::int16_t& AktuelleMaschine,
              std::string& MaschinenBezeichnung, bool value);
    void Start(bool value);
    std::int32_t AbsoluteHoehe();
    void Refresh(bool& value);
    void Terminate(bool& value);

    // Event handlers, called by the host when the element raises the event.
    void Timer_Timer();
    void CommandReset_Click();
    void CommandLevel_Click();
    void CommandLogFile_Click();
    void VWLanguage_LanguageChange(std::int32_t Sprache);
    void QVR_ObjDataAccess_Notify(const std::string& strVarName);

    // True while one of the control's entry points runs (it may be yielding to the host);
    // a host defers destroying the control until it is false.
    bool busy() const { return busyDepth_ > 0; }

    // Instance state, open for the host's tools and for tests.
    MaschinenStatus Aktuell;
    MaschinenStatus Gemeldet;
    EintragTabelle Eintraege;
    KommZustand kommZustand;
    std::shared_ptr<DataAccess> QVR_ObjDataAccess;

    const Surface& surface() const { return surface_; }

  private:
    // Marks an entry point as running for busy(), for as long as it is on the stack.
    class Entry {
      public:
        explicit Entry(Ravonel& control) : control_(control) { ++control_.busyDepth_; }
        ~Entry() { --control_.busyDepth_; }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

      private:
        Ravonel& control_;
    };

    void Control_Initialize();
    // Ends the control's work. Called by Terminate, a failure of the first three items
    // ends it there and reaches the caller; at the host's destruction (atDestruction)
    // such a failure is reported under "Ravonel.Control_Terminate" and the tear-down
    // still runs.
    void Control_Terminate(bool atDestruction = false);
    // One tick of the step machine; Timer_Timer runs it and then a reset that waited for it.
    void Takt();
    // Puts the step machine into its start step with the counter at 0 (Init and the reset).
    void ZumStartschritt();
    void SchrittStart();
    // A transfer error sends the step machine to its test wait.
    void Testwarten();
    void SchrittNeueVerbindung(const std::string& Quelle);

    // Unregisters the entries and releases the three server objects, every failure
    // cleared without a report (the reset and the end of the control share it).
    void VerbindungAbbauen();

    // Assigns the data access member, routing its Notify event to this control; the
    // object released loses its route.
    void SetDataAccess(std::shared_ptr<DataAccess> object);

    // The INI file beside the control's own program file, its path built anew.
    static std::string IniDatei();

    Surface surface_;
    int busyDepth_ = 0;
    // Ticks on the stack, and a reset clicked during one of them, run when it has ended.
    int tickDepth_ = 0;
    bool resetPending_ = false;
    // The control as its notification routes reach it; emptied when the control goes.
    std::shared_ptr<Ravonel*> self_;
};

}  // namespace ravonel
