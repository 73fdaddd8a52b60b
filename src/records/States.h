// The named values of the communication cycle: the steps of the step machine, the display
// states, the state codes written to the PLC and the colours of the control's surface.
// Every module names these values from here and nowhere else.
#pragma once

#include <cstdint>

namespace ravonel {

// Steps of the step machine (`KommZustand::Schritt`). Only the step machine sets them.
namespace schritt {
inline constexpr std::int16_t kStart = 10;       // start: wait, then create and connect
inline constexpr std::int16_t kVerbindung = 20;  // new connection: wait, then an attempt
inline constexpr std::int16_t kDaten = 30;       // data exchange
inline constexpr std::int16_t kTest = 40;        // test wait after a transfer error
}  // namespace schritt

// Display states (`KommZustand::Anzeige`).
namespace anzeige {
inline constexpr std::int16_t kStart = 0;           // starting
inline constexpr std::int16_t kVerbunden = 1;       // connected, status good
inline constexpr std::int16_t kVerbinden = 2;       // connecting
inline constexpr std::int16_t kVerbindungFehler = 3;  // connection or status query failed
inline constexpr std::int16_t kStatusSchlecht = 4;  // the server reports a bad status
inline constexpr std::int16_t kTransferFehler = 5;  // transfer failed
}  // namespace anzeige

// State codes written to the PLC (`MaschinenStatus::Zustand`).
namespace zustand {
inline constexpr std::int16_t kAus = 0;              // starting, ended or unknown display state
inline constexpr std::int16_t kVerbinden = 1;        // connecting
inline constexpr std::int16_t kVerbundenUnklar = 2;  // connected with a status word other than 1
inline constexpr std::int16_t kGut = 3;              // connected, good
inline constexpr std::int16_t kVerbindungFehler = 4;  // connection or status query failed
inline constexpr std::int16_t kTransferFehler = 5;   // transfer failed
inline constexpr std::int16_t kStatusBasis = 50;     // plus the server's bad status word
}  // namespace zustand

// Colours as 32-bit colour values, red in the low byte, green in the next, blue in the third.
namespace farbe {
inline constexpr std::int32_t kSchwarz = 0x000000;
inline constexpr std::int32_t kGruen = 0x008000;
inline constexpr std::int32_t kGelb = 0x00FFFF;
inline constexpr std::int32_t kRot = 0x0000C0;      // the indicator's red
inline constexpr std::int32_t kHellgrau = 0xC0C0C0;  // the surface and the buttons
inline constexpr std::int32_t kLogRot = 0x0000FF;    // the log button after an error entry
}  // namespace farbe

}  // namespace ravonel
