// Registration state of a middleware component, and its process-wide
// instance.
#ifndef TAV_COMPONENT_H
#define TAV_COMPONENT_H

#include <host/KelCommon.h>
#include <host/TavMgmtSpi.h>

#include <cstring>
#include <vector>

namespace Kel {

/// Base of a component class: holds what the middleware knows of the
/// component (its portal, its component record and the interfaces it
/// provides, requires and optionally uses). Not polymorphic.
///
/// The lists hold pointers to records of static storage, or to members of the
/// component itself; they own none of them. The array fields of _component
/// point into the null-terminated copies that tavLCMinit makes of the lists.
template <class Component>
class TavComponent {
public:
    /// The one instance of the component, constructed on first use with the
    /// thread-safe initialisation of function-local statics; destroyed when
    /// the library is unloaded.
    static Component& instance()
    {
        static Component theInstance;
        return theInstance;
    }

    TavComponent(TavComponent const&) = delete;
    TavComponent& operator=(TavComponent const&) = delete;

    TavPortalAccessor* _portalAccessor;
    TavPortal* _portal;
    void* _portalV1;
    TavMgmtSpiComponent_2 _component;
    std::vector<TavMgmtSpiInterface_1*> _interfaces;
    std::vector<TavMgmtSpiInterface_1*> _interfaceArray;
    std::vector<TavMgmtSpiInterface_1*> _dependencies;
    std::vector<TavMgmtSpiInterface_1*> _dependencyArray;
    std::vector<TavMgmtSpiInterface_1*> _optionalDependencies;
    std::vector<TavMgmtSpiInterface_1*> _optionalDependencyArray;

protected:
    using StateChange = KelReturnT (*)(TavStateChangeReason);

    TavComponent(char const* componentName, StateChange start, StateChange stop)
        : _portalAccessor(nullptr),
          _portal(nullptr),
          _portalV1(nullptr),
          _component{componentName, "TavMgmtSpiComponent", "2", nullptr, nullptr,
                     start,         stop,                  nullptr}
    {
        // Every component but the portal itself depends on the portal.
        if (std::strcmp(componentName, Kel::Portal::COMP_ID.componentName) != 0) {
            _dependencies.push_back(&Kel::Portal::COMP_ID);
        }
    }

    ~TavComponent() = default;
};

} // namespace Kel

#endif
