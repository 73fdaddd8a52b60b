// The broker's answers to a connection's publications and subscriptions, by message id:
// the ones a call waits for, and the ones nobody waits for any more (a call that gave up,
// the subscriptions a new connection makes again). A plain record with its rules.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

namespace ravonel::mqtt {

class Answers {
  public:
    // An attempt begins: no answer of an earlier client counts.
    void clear();

    void publishAcknowledged(int mid);
    // Whether the publication was acknowledged (and is waited for no longer).
    bool takePublished(int mid);
    bool published(int mid) const { return published_.count(mid) != 0; }
    void abandonPublish(int mid) { abandonedPublishes_.insert(mid); }

    // A new connection subscribed the topic again under `mid`; nobody waits for its
    // answer, but with `watched` its grant is told by subscribeAcknowledged.
    void resubscribing(int mid, const std::string& topic, bool watched);
    // The broker answered the subscription: the watched topic it granted, if it was one.
    std::optional<std::string> subscribeAcknowledged(int mid, bool ok);
    // The answer to the subscription, if it came: granted or refused.
    std::optional<bool> takeSubscribed(int mid);
    bool subscribed(int mid) const { return subscribed_.count(mid) != 0; }
    void abandonSubscribe(int mid) { abandonedSubscribes_.insert(mid); }

  private:
    std::set<int> published_;           // acknowledged publications not yet seen
    std::set<int> abandonedPublishes_;  // publications no longer waited for
    std::map<int, bool> subscribed_;    // acknowledged subscriptions: granted?
    std::set<int> abandonedSubscribes_;
    std::map<int, std::string> resubscribed_;  // a new connection's watched subscriptions
};

}  // namespace ravonel::mqtt
