// Creating the outside objects by their class: the three server objects, the
// application-wide PLC access, the error-message component and the path component.
// Creating any of them may fail by raising an Error (429 when there is no such class).
#pragma once

#include <memory>
#include <string>

#include "outside/Plc.h"
#include "outside/Server.h"

namespace ravonel {

// The panel's error-message service.
class ErrorMessage {
public:
    virtual ~ErrorMessage() = default;
    virtual void ErrMessage(double number, const std::string& description,
                            const std::string& source, const std::string& text,
                            bool firstReport) = 0;
};

// The panel's path component: turns a file name into the file that is really used.
class PathComponent {
public:
    virtual ~PathComponent() = default;
    virtual std::string Resolve(const std::string& fileName) = 0;
};

class Components {
public:
    virtual ~Components() = default;
    virtual std::shared_ptr<ServerObject> CreateServerObject() = 0;
    virtual std::shared_ptr<StatusObject> CreateStatusObject() = 0;
    virtual std::shared_ptr<DataAccess> CreateDataAccess() = 0;
    virtual std::shared_ptr<PlcAccess> CreatePlcAccess() = 0;
    virtual std::shared_ptr<ErrorMessage> CreateErrorMessage() = 0;
    virtual std::shared_ptr<PathComponent> CreatePathComponent() = 0;
};

}  // namespace ravonel
