// The host application as the control reaches it.
#pragma once

namespace ravonel {

class Host {
public:
    virtual ~Host() = default;
    // Process the host's pending events once and return; other events of this and other
    // controls may run inside.
    virtual void yield() = 0;
};

}  // namespace ravonel
