// The lightest outside world a control can run on: a data server and a PLC that only keep
// their values, a surface that only holds what it shows, a host whose yield does nothing.
// Nothing is traced, so a benchmark on it measures the control's own work.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "outside/Components.h"
#include "outside/Host.h"
#include "outside/Surface.h"

namespace ravonel::bench {

// The one state behind the components: status, data access and PLC objects each hold a reference
// to the same LightServer, so what is stored through one is seen through the others, and a
// benchmark can set or read the fields directly. Nothing here locks, so concurrent use needs
// locking outside.
struct LightServer {
    std::map<std::string, Variant> items;
    std::map<std::string, Variant> plc;
    Variant status = Variant::I2(1);
    // Only kept here: storing into items does not call it, so a change reaches the sink's owner
    // only when the benchmark invokes it.
    NotifySink sink;
    // Counts calls, not variables: three writes to one name make 3 here but leave a single entry
    // in plc.
    std::int64_t plcWrites = 0;
};

class LightStatus : public StatusObject {
  public:
    explicit LightStatus(LightServer& s) : s_(s) {}
    void Start() override {}
    // Read afresh on each call and the same for every argument, so changing status in the
    // LightServer takes effect at the next query.
    Variant ErrorStatus(const std::string&, std::int16_t) override { return s_.status; }

  private:
    LightServer& s_;
};

class LightAccess : public DataAccess {
  public:
    explicit LightAccess(LightServer& s) : s_(s) {}
    // Uses find rather than operator[], so reading an unknown path yields a default Variant
    // without adding an entry to items.
    Variant ReadItem(const std::string& path, std::int32_t) override {
        auto it = s_.items.find(path);
        return it == s_.items.end() ? Variant() : it->second;
    }
    void Connect() override {}
    void RegisterItem(const std::string&) override {}
    void UnregisterItem(const std::string&) override {}
    // Completes before it returns; the number passed with the value is ignored, and an earlier
    // value under the path is replaced.
    void SetValueWithTimeout(const std::string& path, std::int16_t, const Variant& v) override {
        s_.items[path] = v;
    }
    // There is one sink per LightServer, so a second LightAccess on it replaces the first one's
    // sink.
    void SetNotifySink(NotifySink sink) override { s_.sink = std::move(sink); }

  private:
    LightServer& s_;
};

class LightPlc : public PlcAccess {
  public:
    explicit LightPlc(LightServer& s) : s_(s) {}
    // Returns 0 for every write, so a control's path for a failed write is not exercised here.
    std::int16_t WriteVariable(const std::string& name, const Variant& value) override {
        s_.plc[name] = value;
        ++s_.plcWrites;
        return 0;
    }
    Variant ReadVariable(const std::string& name) override {
        auto it = s_.plc.find(name);
        return it == s_.plc.end() ? Variant() : it->second;
    }

  private:
    LightServer& s_;
};

class LightErrorMessage : public ErrorMessage {
  public:
    void ErrMessage(double, const std::string&, const std::string&, const std::string&,
                    bool) override {}
};

class LightPath : public PathComponent {
  public:
    std::string Resolve(const std::string& fileName) override { return fileName; }
};

class LightComponents : public Components {
  public:
    // The objects created below refer to this member without owning it, so this LightComponents
    // must outlive them, whatever their shared_ptr count. A copy has a server of its own, while
    // objects already created stay with the original's.
    LightServer server;
    std::shared_ptr<ServerObject> CreateServerObject() override {
        return std::make_shared<ServerObject>();
    }
    std::shared_ptr<StatusObject> CreateStatusObject() override {
        return std::make_shared<LightStatus>(server);
    }
    std::shared_ptr<DataAccess> CreateDataAccess() override {
        return std::make_shared<LightAccess>(server);
    }
    std::shared_ptr<PlcAccess> CreatePlcAccess() override {
        return std::make_shared<LightPlc>(server);
    }
    std::shared_ptr<ErrorMessage> CreateErrorMessage() override {
        return std::make_shared<LightErrorMessage>();
    }
    std::shared_ptr<PathComponent> CreatePathComponent() override {
        return std::make_shared<LightPath>();
    }
};

class LightHost : public Host {
  public:
    // Returns at once, so a loop that waits by yielding spins at full speed.
    void yield() override {}
};

// Holds the flag only and never fires; whoever drives the benchmark has to make the timer's calls.
class LightTimer : public Timer {
  public:
    void setEnabled(bool on) override { on_ = on; }
    bool enabled() override { return on_; }

  private:
    bool on_ = false;
};

class LightButton : public Button {
  public:
    void setEnabled(bool on) override { on_ = on; }
    bool enabled() override { return on_; }
    void setCaption(const std::string& c) override { caption_ = c; }
    std::string caption() override { return caption_; }
    void setBackColor(std::int32_t c) override { back_ = c; }
    std::int32_t backColor() override { return back_; }

  private:
    bool on_ = true;
    std::string caption_;
    std::int32_t back_ = 0xC0C0C0;
};

class LightShape : public Shape {
  public:
    void setFillColor(std::int32_t c) override { fill_ = c; }
    std::int32_t fillColor() override { return fill_; }

  private:
    std::int32_t fill_ = 0xFFFFFF;
};

// Both setters write the same string: after setTextOff("a") and setText("b"), textOff() gives "b".
class LightLabel : public LanguageLabel {
  public:
    std::string textOff() override { return shown_; }
    void setTextOff(const std::string& t) override { shown_ = t; }
    void setText(const std::string& t) override { shown_ = t; }

  private:
    std::string shown_;
};

// Hands the key back as its text, so no lookup cost enters the measurement.
class LightSelector : public LanguageSelector {
  public:
    std::string GetText(const std::string& key) override { return key; }
    Variant Text(const std::string& key) override { return Variant::Str(key); }
    Variant Language() override { return Variant::I4(1033); }
};

class LightFrame : public Frame {
  public:
    float height() override { return 1140.0f; }
};

struct LightSurface {
    LightFrame frame;
    LightLabel heading, kommCaption, komm, fehlerCaption, fehler;
    LightButton reset, logfile, level;
    LightShape shape;
    LightTimer timer;
    LightSelector lang;

    // The Surface points into this object, so the LightSurface must stay in place and outlive it.
    // Each call returns a new Surface over the same widgets.
    Surface surface() {
        Surface s;
        s.frame = &frame;
        s.Überschrift = &heading;
        s.CommandReset = &reset;
        s.ShapeKomm = &shape;
        s.KommBeschriftung = &kommCaption;
        s.KommText = &komm;
        s.FehlerBeschriftung = &fehlerCaption;
        s.FehlerText = &fehler;
        s.CommandLogFile = &logfile;
        s.CommandLevel = &level;
        s.timer = &timer;
        s.VWLanguage = &lang;
        return s;
    }
};

}  // namespace ravonel::bench
