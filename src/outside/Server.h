// The data server's objects as the control uses them: the first object (created, never
// called), the status object and the data access object with its change notification.
// Every operation may fail by raising an Error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "outside/Variant.h"

namespace ravonel {

// The first object of the server's component; it has no operations the control uses.
class ServerObject {
public:
    virtual ~ServerObject() = default;
};

class StatusObject {
public:
    virtual ~StatusObject() = default;
    virtual void Start() = 0;
    // The server's status word for the instance key; 1 means good.
    virtual Variant ErrorStatus(const std::string& instanceKey, std::int16_t timeout) = 0;
};

// Receives the server's change notification: the name of the item whose value changed.
using NotifySink = std::function<void(const std::string& itemName)>;

class DataAccess {
public:
    virtual ~DataAccess() = default;
    virtual Variant ReadItem(const std::string& path, std::int32_t timeout) = 0;
    virtual void Connect() = 0;
    virtual void RegisterItem(const std::string& path) = 0;
    virtual void UnregisterItem(const std::string& path) = 0;
    // Writes the property "ValueWithTimeout"(path, timeout) with a new value.
    virtual void SetValueWithTimeout(const std::string& path, std::int16_t timeout,
                                     const Variant& value) = 0;
    // Where the object delivers its Notify event; an empty sink delivers nothing.
    virtual void SetNotifySink(NotifySink sink) = 0;
};

}  // namespace ravonel
