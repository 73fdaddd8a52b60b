#include "diagnostics/Lines.h"

#include "diagnostics/Chars.h"
#include "diagnostics/Guard.h"
#include "diagnostics/Logfile.h"
#include "outside/Checked.h"

namespace ravonel {

namespace {

constexpr const char* kMarke = "$$$";

// The fields of one line: the key found, the key of the last lookup, its text, the line.
struct Zeilenfelder {
    std::string& Index;
    std::string& IndexAlt;
    std::string& IndexText;
    std::string& Zeile;
};

// Replaces the first key between two "$$$" markers by its language text and stores the
// line as `vorsatz` followed by the result. Marker positions are 16-bit character
// positions; a position that does not fit is reported and leaves the text without a key
// pair, a line end behind the second marker that does not fit leaves the line as it was.
// The key's text is fetched only when the key differs from the last one looked up or
// when a lookup is forced, so a countdown behind one key costs a single lookup.
void Zusammensetzen(Guard& g, const std::string& Text, const std::string& vorsatz,
                    std::int16_t Erzwingen, Zeilenfelder f, LanguageSelector* VWLanguage) {
    std::int16_t anfang = 0;
    std::int16_t ende = 0;
    g([&] { anfang = CheckedI2(FindFrom(1, Text, kMarke)); });
    g([&] { ende = CheckedI2(FindFrom(AddI2(anfang, 3), Text, kMarke)); });
    if (anfang > 0 && ende > 0) {
        g([&] { f.Index = MidChars(Text, AddI2(anfang, 3), ende - anfang - 3); });
        if (f.IndexAlt != f.Index || Erzwingen == kTrue) {
            g([&] { f.IndexText = HoleIndexText(f.Index, g.source(), VWLanguage); });
            g([&] { f.IndexAlt = f.Index; });
        }
        g([&] {
            f.Zeile = vorsatz + LeftChars(Text, anfang - 1) + f.IndexText +
                      MidChars(Text, AddI2(ende, 3));
        });
    } else {
        g([&] { f.Zeile = vorsatz + Text; });
    }
}

}  // namespace

void SetzeKommZeile(const std::string& Text, double Zeit, std::int16_t Level,
                    std::int16_t Erzwingen, KommZustand& kommZustand, const std::string& Quelle,
                    LanguageSelector* VWLanguage) {
    Guard g(Quelle + ".SetzeKommZeile");
    g([&] { kommZustand.KommZeit = Zeit; });
    g([&] { kommZustand.KommRohText = Text; });
    Zusammensetzen(g, Text, "", Erzwingen,
                   {kommZustand.KommIndex, kommZustand.KommIndexAlt, kommZustand.KommIndexText,
                    kommZustand.KommZeile},
                   VWLanguage);
    // Level -1 keeps a line out of the log; the writer itself lets "K" in from level 1 on.
    if (Level >= 0 && kommZustand.LogfileLevel >= Level)
        g([&] { SchreibeLogfile(kommZustand.KommZeile, "K", 1, kommZustand, g.source()); });
}

void SetzeFehlerZeile(const std::string& Text, double Zeit, std::int16_t Nummer, std::int16_t Level,
                      std::int16_t Erzwingen, KommZustand& kommZustand, const std::string& Quelle,
                      LanguageSelector* VWLanguage) {
    Guard g(Quelle + ".SetzeFehlerZeile");
    g([&] { kommZustand.FehlerZeit = Zeit; });
    g([&] { kommZustand.FehlerNummer = Nummer; });
    g([&] { kommZustand.FehlerRohText = Text; });
    std::string vorsatz;
    g([&] { vorsatz = std::string("#").append(std::to_string(Nummer)).append(": "); });
    Zusammensetzen(g, Text, vorsatz, Erzwingen,
                   {kommZustand.FehlerIndex, kommZustand.FehlerIndexAlt,
                    kommZustand.FehlerIndexText, kommZustand.FehlerZeile},
                   VWLanguage);
    if (Level >= 0 && kommZustand.LogfileLevel >= Level)
        g([&] { SchreibeLogfile(kommZustand.FehlerZeile, "E", 0, kommZustand, g.source()); });
}

std::string HoleIndexText(const std::string& Index, const std::string& Quelle,
                          LanguageSelector* VWLanguage) {
    // A key names a text of the panel's language database only when it holds an "@";
    // any other key stands for itself. A failed lookup answers an empty text.
    Guard g(Quelle + ".HoleIndexText");
    std::string text;
    if (Index.find('@') != std::string::npos)
        g([&] { text = Need(VWLanguage).GetText(Index); });
    else
        g([&] { text = Index; });
    return text;
}

}  // namespace ravonel
