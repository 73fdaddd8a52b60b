// The topics of a broker connection: who holds each topic subscribed, the newest payload
// that came on it (or the mark of one too large to take in), and the item values this
// connection wrote last (to publish again to a broker that lost them). A plain record with
// its rules, on the connection's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ravonel::mqtt {

// A message too large to take in: its size and what tells it from another.
struct TooLarge {
    std::size_t size = 0;
    std::uint64_t key = 0;
};

class Topics {
  public:
    using Clock = std::chrono::steady_clock;

    // After its subscription is granted on a new connection, how long the broker has to
    // send a written item's retained value before the item counts as lost with the broker.
    static constexpr std::chrono::milliseconds kRetainedGrace{500};

    // ---- interest ----
    // A user takes the topic; true for the first one (the topic is to be subscribed).
    bool hold(const std::string& topic);
    // A user lets go; true for the last one (the topic is to be unsubscribed), whose
    // newest payload is forgotten.
    bool release(const std::string& topic);
    std::vector<std::string> held() const;

    // ---- payloads ----
    enum class Arrival {
        Ignored,  // nobody holds the topic
        Removed,  // an empty retained message: the item has no value now
        Kept,     // the newest payload, or the mark of one too large
    };
    // A message on the topic; one larger than `largest` is marked, not kept.
    Arrival receive(const std::string& topic, const void* payload, std::size_t size,
                    std::size_t largest);
    const std::string* newest(const std::string& topic) const;
    const TooLarge* tooLarge(const std::string& topic) const;
    // Whether a payload or a mark is at hand for the topic.
    bool arrived(const std::string& topic) const;
    // Whether a message was dropped since the last call (its memory is to go back).
    bool takeTrimDue();

    // ---- written values ----
    void wrote(const std::string& topic, const std::string& payload);
    const std::string* written(const std::string& topic) const;
    // Whether a new connection has not seen the written item on the broker yet.
    bool unverified(const std::string& topic) const;
    // When the unverified item counts as lost with the broker; none before its grant.
    std::optional<Clock::time_point> lostFrom(const std::string& topic) const;
    void verified(const std::string& topic);
    // The broker granted a subscription of the unverified item: a retained value it holds
    // comes within kRetainedGrace.
    void granted(const std::string& topic, Clock::time_point now);
    // Whether the item's written value is lost with the broker and to be published again.
    bool restoreDue(const std::string& topic, Clock::time_point now) const;

    // ---- the connection ----
    // A connection stands: every payload is to come again, every written item is checked.
    void connected();
    // The connection is lost: the payloads may change unseen.
    void lost();

  private:
    std::map<std::string, int> interest_;        // held topics and their users
    std::map<std::string, std::string> newest_;  // topic to its newest payload
    std::map<std::string, TooLarge> tooLarge_;   // topic to its newest message, dropped
    bool trimDue_ = false;
    // Item values this connection wrote last, until another writer's value comes.
    std::map<std::string, std::string> written_;
    // Written items a new connection has not seen on the broker yet: topic to the time
    // from which the broker counts as having lost it (none until the grant).
    std::map<std::string, std::optional<Clock::time_point>> unverified_;
};

}  // namespace ravonel::mqtt
