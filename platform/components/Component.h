#pragma once
// TComponent is the smallest component model the table components need: a name, an owner that
// frees its owned components when it goes, notifications to the owner and its components when a
// component is put in place, and a loading state that mirrors reading a form (properties are set
// first, Loaded runs afterwards). A component tree is used by one thread at a time.

#include <stdexcept>
#include <string>
#include <vector>

namespace dorv {

// A component operation refused (a duplicate name).
class EComponentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();

  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& Name() const { return name_; }
  // A non-empty name must be unique among the owner's components (case-insensitive).
  virtual void SetName(const std::string& name);

  TComponent* Owner() const { return owner_; }
  const std::vector<TComponent*>& Components() const { return components_; }
  size_t ComponentCount() const { return components_.size(); }
  // The owned component of that name (case-insensitive), or null.
  TComponent* FindComponent(const std::string& name) const;

  bool Loading() const { return loading_; }
  bool Designing() const { return designing_; }
  bool Destroying() const { return destroying_; }
  void SetDesigning(bool value) { designing_ = value; }

  // Reading a form: BeginLoad marks this component and its owned ones as loading; EndLoad clears
  // the mark and calls Loaded on each, this component first, then the owned ones in order.
  void BeginLoad();
  void EndLoad();

  // Called when a component is put in place under the same owner (inserted) or is being freed.
  virtual void Notification(TComponent* component, bool inserted);

 protected:
  // Called after the component's properties have been read.
  virtual void Loaded() {}
  // Tells the owner and the owner's other components that this one is in place; the most derived
  // constructor calls it, so receivers see the complete object.
  void NotifyInserted();
  // Frees the owned components, last first. Derived destructors call it when their owned
  // components still need the derived part.
  void DestroyComponents();
  void MarkDestroying() { destroying_ = true; }

 private:
  std::string name_;
  TComponent* owner_;
  std::vector<TComponent*> components_;  // owned, freed with this component
  bool loading_ = false;
  bool designing_ = false;
  bool destroying_ = false;

  void NotifyRemoved();
};

}  // namespace dorv
