/*
 * Keeps what is known of each topic: how many users hold it, its newest payload or the mark of one
 * too large, and what this connection wrote. receive() takes messages for held topics only and
 * settles any doubt about a written value. connected() puts every written item in doubt, granted()
 * starts its grace period, and restoreDue() tells when the value may be written again. The class
 * takes no lock itself, so its callers must not overlap.
 */
#include "Topics.h"

#include <string_view>
#include <utility>

#include "Reports.h"

namespace ravonel::mqtt {

bool Topics::hold(const std::string& topic) {
    return ++interest_[topic] == 1;
}

// True only when the last hold goes: after two holds the first release answers false and the
// second true. A topic that is not held also answers false.
bool Topics::release(const std::string& topic) {
    const auto it = interest_.find(topic);
    if (it == interest_.end()) return false;
    if (--it->second > 0) return false;
    interest_.erase(it);
    newest_.erase(topic);
    return true;
}

std::vector<std::string> Topics::held() const {
    std::vector<std::string> topics;
    for (const auto& [topic, count] : interest_) topics.push_back(topic);
    return topics;
}

Topics::Arrival Topics::receive(const std::string& topic, const void* payload, std::size_t size,
                                std::size_t largest) {
    if (interest_.count(topic) == 0) return Arrival::Ignored;
    // Any message on the topic, even an empty one, shows what the broker has now, so the doubt
    // left by a reconnection ends here.
    unverified_.erase(topic);
    if (size == 0) {
        newest_.erase(topic);
        tooLarge_.erase(topic);
        written_.erase(topic);
        return Arrival::Removed;
    }
    if (size > largest) {
        // Dropped as it is, unread and uncopied; a read of the item fails.
        newest_.erase(topic);
        // Only the size and a key are kept, which is enough to refuse a read and to report this
        // payload once.
        tooLarge_[topic] = TooLarge{size, PayloadKey(payload, size)};
        written_.erase(topic);
        trimDue_ = true;
        return Arrival::Kept;
    }
    const std::string_view text(static_cast<const char*>(payload), size);
    // Another writer's value: the item is no longer this connection's to keep.
    if (auto w = written_.find(topic); w != written_.end() && w->second != text) written_.erase(w);
    tooLarge_.erase(topic);
    newest_[topic].assign(text);
    return Arrival::Kept;
}

const std::string* Topics::newest(const std::string& topic) const {
    const auto it = newest_.find(topic);
    return it == newest_.end() ? nullptr : &it->second;
}

const TooLarge* Topics::tooLarge(const std::string& topic) const {
    const auto it = tooLarge_.find(topic);
    return it == tooLarge_.end() ? nullptr : &it->second;
}

bool Topics::arrived(const std::string& topic) const {
    return newest_.count(topic) != 0 || tooLarge_.count(topic) != 0;
}

bool Topics::takeTrimDue() {
    // Reading clears the flag, so several oversized payloads between two calls lead to a single
    // trim.
    return std::exchange(trimDue_, false);
}

void Topics::wrote(const std::string& topic, const std::string& payload) {
    written_[topic] = payload;
}

const std::string* Topics::written(const std::string& topic) const {
    const auto it = written_.find(topic);
    return it == written_.end() ? nullptr : &it->second;
}

bool Topics::unverified(const std::string& topic) const {
    return unverified_.count(topic) != 0;
}

// Empty in two cases: the item is not in doubt, or it is but no grant has started its grace
// period. unverified() tells them apart.
std::optional<Topics::Clock::time_point> Topics::lostFrom(const std::string& topic) const {
    const auto it = unverified_.find(topic);
    return it == unverified_.end() ? std::nullopt : it->second;
}

void Topics::verified(const std::string& topic) {
    unverified_.erase(topic);
}

void Topics::granted(const std::string& topic, Clock::time_point now) {
    // Only the first grant sets the moment; a later one does not push it back.
    if (auto it = unverified_.find(topic); it != unverified_.end() && !it->second)
        it->second = now + kRetainedGrace;
}

// Holds from the very moment the grace period ends, and only for an item this connection wrote and
// for which no value is stored. Before granted() it is false however long the wait.
bool Topics::restoreDue(const std::string& topic, Clock::time_point now) const {
    const auto it = unverified_.find(topic);
    return it != unverified_.end() && it->second && now >= *it->second &&
           written_.count(topic) != 0 && newest_.count(topic) == 0;
}

void Topics::connected() {
    newest_.clear();
    tooLarge_.clear();
    // The broker may have lost what this connection wrote: each such item is checked by
    // its next read.
    unverified_.clear();
    // The empty time means that the grace period has not begun.
    for (const auto& [topic, payload] : written_) unverified_.emplace(topic, std::nullopt);
}

// What was written is kept, since connected() builds the list of items to check from it; received
// values are dropped because they may be outdated by the time the link is back.
void Topics::lost() {
    newest_.clear();
    tooLarge_.clear();
}

}  // namespace ravonel::mqtt
