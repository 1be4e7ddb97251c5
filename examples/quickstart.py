"""A first look at norva: what the installed package offers so far."""

import norva

print("norva build profile:", norva.BUILD_PROFILE)
print("public names:", ", ".join(norva._norva.__all__))
print("every norva error derives from NorvaError:",
      issubclass(norva.NorvaValueError, norva.NorvaError)
      and issubclass(norva.NorvaValueError, ValueError))
