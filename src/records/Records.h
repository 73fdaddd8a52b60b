// The control's plain records: the status records, the data entries and the
// communication state that every module procedure receives by reference.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "outside/Error.h"
#include "outside/Server.h"
#include "outside/Surface.h"
#include "outside/Variant.h"

namespace ravonel {

struct MaschinenStatus {
    std::int16_t Nummer = 0;
    std::int16_t AktuelleMaschine = 0;
    std::string MaschinenBezeichnung;
    std::int16_t Zustand = 0;
    std::int16_t Initialisiert = 0;
};

struct DatenEintrag {
    std::string Name;
    std::string VarAuftragFromPlc;
    std::string VarAuftragToPlc;
    std::string VarDatenFromPlc;
    std::string VarDatenToPlc;
    std::string ItemFromPlc;
    std::string ItemToPlc;
    std::int16_t Dimension = 0;
    Variant WertItemFromPlc;
    Variant WertItemToPlc;
    Variant WertFromPlc;
    Variant WertToPlc;
    // True (-1) while the server's record has still to reach the PLC because its last
    // write failed: each data step then runs this entry's transfer again.
    std::int16_t Ausstehend = 0;
    // The order counter of the PLC's last record that was refused because an element did
    // not convert into the server's buffer; empty when none. While the PLC's counter stays
    // at it, the record is not read again.
    Variant VerworfenerAuftragFromPlc;
};

// A table with the indexes 1 to N; any other index raises subscript out of range (9).
template <class T, std::size_t N>
class Table1 {
public:
    T& operator[](std::int64_t index) { return items_[slot(index)]; }
    const T& operator[](std::int64_t index) const { return items_[slot(index)]; }
    static constexpr std::int16_t size() { return static_cast<std::int16_t>(N); }

private:
    static std::size_t slot(std::int64_t index) {
        if (index < 1 || index > static_cast<std::int64_t>(N)) throw Error::of(err::kSubscript);
        return static_cast<std::size_t>(index - 1);
    }
    std::array<T, N> items_{};
};

inline constexpr std::size_t kMaxEintraege = 5;
using EintragTabelle = Table1<DatenEintrag, kMaxEintraege>;

struct KommZustand {
    std::int16_t AnzahlEintraege = 0;
    std::shared_ptr<ServerObject> ServerObjekt;
    std::shared_ptr<StatusObject> StatusObjekt;
    std::int16_t Verbunden = 0;
    std::int16_t ServerStatus = 0;
    std::int16_t Anzeige = 0;
    std::string ObjektName;
    std::int16_t Beendet = 0;
    std::string FehlerRohText;
    std::string FehlerIndexText;
    std::string FehlerZeile;
    std::string FehlerIndex;
    std::string FehlerIndexAlt;
    double FehlerZeit = 0;
    std::int16_t FehlerNummer = 0;
    std::string KommRohText;
    std::string KommIndexText;
    std::string KommZeile;
    std::string KommIndex;
    std::string KommIndexAlt;
    double KommZeit = 0;
    std::string InstanzSchluessel;
    // The surface elements the module procedures reach; not owned.
    Shape* ShapeKomm = nullptr;
    LanguageLabel* KommText = nullptr;
    LanguageLabel* FehlerText = nullptr;
    Button* CommandLogFile = nullptr;
    std::string LogfilePath;
    std::string LogfileName;
    std::int32_t LogfileSize = 0;
    std::int16_t LogfileLevel = 0;
    std::int32_t Hoehe = 0;
    std::int16_t TimerNewConnection = 0;
    std::int16_t TimerTestConnection = 0;
    std::int16_t TimerTimeOut = 0;
    Table1<double, kMaxEintraege> LetzterAuftragFromPlc;
    std::int16_t Schritt = 0;
    std::int16_t Zaehler = 0;
    std::int16_t AllesSenden = 0;
    std::string ZustandVariable;
};

}  // namespace ravonel
