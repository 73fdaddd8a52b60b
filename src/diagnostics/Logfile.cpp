#include "diagnostics/Logfile.h"

#include <algorithm>
#include <cmath>

#include "diagnostics/Chars.h"
#include "diagnostics/Guard.h"
#include "outside/Checked.h"
#include "outside/DateTime.h"
#include "outside/Outside.h"
#include "records/States.h"

namespace ravonel {

namespace {

constexpr const char* kZeilenende = "\r\n";

// A text that begins with a time of day and a blank ("14:05:09 ...") is logged without
// them: the entry's own time already stands in front of it.
std::string Eintragstext(const std::string& text) {
    if (MidChars(text, 3, 1) == ":" && MidChars(text, 6, 1) == ":") return MidChars(text, 10);
    return text;
}

// The lines of the log behind the cut: the line in which byte `schnitt` (1-based) lies is
// dropped up to and including its carriage return and the line feed after it; every line
// that begins behind the cut is kept and ended by carriage return and line feed. A line
// ends at a carriage return, which may be followed by a line feed.
std::string ZeilenNachSchnitt(const std::string& inhalt, std::int64_t schnitt) {
    std::size_t p = static_cast<std::size_t>(
        std::clamp<std::int64_t>(schnitt - 1, 0, static_cast<std::int64_t>(inhalt.size())));
    auto ZeileUeberspringen = [&](std::size_t ende) {
        p = ende == std::string::npos ? inhalt.size() : ende + 1;
        if (ende != std::string::npos && p < inhalt.size() && inhalt[p] == '\n') ++p;
    };
    // A cut on the line feed behind a carriage return falls on the end of that line.
    if (p > 0 && p < inhalt.size() && inhalt[p] == '\n' && inhalt[p - 1] == '\r')
        ++p;
    else
        ZeileUeberspringen(inhalt.find('\r', p));
    std::string rest;
    rest.reserve(inhalt.size() - p + 2);
    while (p < inhalt.size()) {
        const std::size_t ende = inhalt.find('\r', p);
        rest.append(inhalt, p, (ende == std::string::npos ? inhalt.size() : ende) - p);
        rest += kZeilenende;
        ZeileUeberspringen(ende);
    }
    return rest;
}

}  // namespace

void SchreibeLogfile(const std::string& Text, const std::string& Art, std::int16_t Level,
                     KommZustand& kommZustand, const std::string& Quelle) {
    // The diary must never disturb its callers: failures are skipped without a report.
    Guard g(Quelle + ".SchreibeLogfile", Guard::Ignore());
    g([&] {
        if (Art == "E" || Art == "e") Need(kommZustand.CommandLogFile).setBackColor(farbe::kLogRot);
    });
    if (kommZustand.LogfileLevel < Level) return;
    std::string eintrag;
    g([&] { eintrag = Text; });
    g([&] { eintrag = Eintragstext(eintrag); });
    g([&] {
        const double jetzt = TheSystem().Now();
        TheSystem().AppendFile(kommZustand.LogfileName, Art + "; " + FormatDate(jetzt, ':') + "; " +
                                                            FormatTime(jetzt) + "; " + eintrag +
                                                            kZeilenende);
    });
    g([&] {
        if (TheSystem().FileSize(kommZustand.LogfileName) > MulI4(kommZustand.LogfileSize, 1024))
            KuerzeLogfile(kommZustand, kommZustand.LogfileName);
    });
}

void KuerzeLogfile(KommZustand& kommZustand, const std::string& Datei) {
    // The reduced log is written to the working file first and then replaces the log in
    // one step, so a failure on the way keeps the log as it was.
    Guard g(kommZustand.ObjektName + ".KuerzeLogfile", Guard::Ignore());
    const std::string arbeitsdatei = Datei + ".tmp";
    std::string inhalt;
    std::int64_t schnitt = 0;
    std::string gekuerzt;
    // The log is read only as the file it names: through a planted link the reduction
    // would copy another file's content into the log.
    bool fertig = g([&] { inhalt = TheSystem().ReadOwnFile(Datei); });
    fertig = fertig && g([&] {
                 schnitt = std::llrint(static_cast<double>(kommZustand.LogfileSize) * 1024 * 0.1);
             });
    fertig = fertig && g([&] {
                 const double jetzt = TheSystem().Now();
                 gekuerzt = "T; " + TheSystem().ShortDate(jetzt) + "; " +
                            TheSystem().LongTime(jetzt) + "; File size reduced" + kZeilenende;
             });
    fertig = fertig && g([&] { gekuerzt += ZeilenNachSchnitt(inhalt, schnitt); });
    fertig = fertig && g([&] { TheSystem().WriteFile(arbeitsdatei, gekuerzt); });
    fertig = fertig && g([&] { TheSystem().RenameFile(arbeitsdatei, Datei); });
    if (!fertig) g([&] { TheSystem().RemoveFile(arbeitsdatei); });
}

}  // namespace ravonel
