/*
 * Keeps a tree of components in which each owner frees what it owns. Construction links a
 * component into its owner's list and destruction takes it out again, so the list holds only
 * living components. Loading runs over the tree in two passes, BeginLoad and then EndLoad, and
 * notifications go to the owner first and then to the siblings.
 */
#include "platform/components/Component.h"

#include <algorithm>
#include <strings.h>

namespace dorv {

namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (!owner_) return;
  owner_->components_.push_back(this);
  // A component made while its owner is being read or designed is read or designed with it.
  loading_ = owner_->loading_;
  designing_ = owner_->designing_;
}

TComponent::~TComponent() {
  // Set first, so that NotifyRemoved stays quiet for each owned component freed next.
  destroying_ = true;
  DestroyComponents();
  // The derived parts are already destroyed here, so receivers may use the pointer for comparison
  // but not for derived members.
  NotifyRemoved();
  if (owner_) {
    auto& list = owner_->components_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
}

void TComponent::SetName(const std::string& name) {
  if (name == name_) return;
  if (!name.empty() && owner_) {
    TComponent* other = owner_->FindComponent(name);
    // Finding itself is allowed, so a component can change just the case of its name.
    if (other && other != this) throw EComponentError("A component named " + name + " already exists.");
  }
  name_ = name;
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : components_)
    if (SameName(c->name_, name)) return c;
  return nullptr;
}

void TComponent::BeginLoad() {
  loading_ = true;
  for (TComponent* c : components_) c->BeginLoad();
}

void TComponent::EndLoad() {
  loading_ = false;
  Loaded();
  // Loaded may free or add components: walk a copy and skip the ones gone meanwhile.
  const std::vector<TComponent*> owned = components_;
  for (TComponent* c : owned)
    if (std::find(components_.begin(), components_.end(), c) != components_.end()) c->EndLoad();
}

void TComponent::Notification(TComponent*, bool) {}

void TComponent::NotifyInserted() {
  if (!owner_) return;
  owner_->Notification(this, true);
  const std::vector<TComponent*> siblings = owner_->components_;
  for (TComponent* c : siblings)
    if (c != this) c->Notification(this, true);
}

// An owner that is going down gets no notices, and neither do its remaining components.
void TComponent::NotifyRemoved() {
  if (!owner_ || owner_->destroying_) return;
  owner_->Notification(this, false);
  const std::vector<TComponent*> siblings = owner_->components_;
  for (TComponent* c : siblings)
    if (c != this) c->Notification(this, false);
}

// The loop ends because each destructor removes its component from the list.
void TComponent::DestroyComponents() {
  while (!components_.empty()) delete components_.back();
}

}  // namespace dorv
