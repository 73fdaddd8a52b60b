/*
 * Pairs broker acknowledgements with the calls that wait for them, using the message id as the
 * key. An id marked as abandoned before its answer arrives swallows that answer and loses the
 * mark; any other answer is kept until a take call removes it, so each is handed out once.
 */
#include "Answers.h"

namespace ravonel::mqtt {

void Answers::clear() {
    published_.clear();
    abandonedPublishes_.clear();
    subscribed_.clear();
    abandonedSubscribes_.clear();
    resubscribed_.clear();
}

void Answers::publishAcknowledged(int mid) {
    if (abandonedPublishes_.erase(mid) == 0) published_.insert(mid);
}

bool Answers::takePublished(int mid) {
    return published_.erase(mid) != 0;
}

void Answers::resubscribing(int mid, const std::string& topic, bool watched) {
    // Marked before the answer comes, so subscribeAcknowledged stores nothing in subscribed_ that
    // no call would collect.
    abandonedSubscribes_.insert(mid);
    if (watched) resubscribed_.emplace(mid, topic);
}

std::optional<std::string> Answers::subscribeAcknowledged(int mid, bool ok) {
    std::optional<std::string> watched;
    if (auto it = resubscribed_.find(mid); it != resubscribed_.end()) {
        watched = it->second;
        resubscribed_.erase(it);
    }
    if (abandonedSubscribes_.erase(mid) == 0) subscribed_[mid] = ok;
    return watched;
}

std::optional<bool> Answers::takeSubscribed(int mid) {
    const auto it = subscribed_.find(mid);
    if (it == subscribed_.end()) return std::nullopt;
    const bool granted = it->second;
    subscribed_.erase(it);
    return granted;
}

}  // namespace ravonel::mqtt
