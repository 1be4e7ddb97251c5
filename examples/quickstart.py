"""A first look at norva: what the installed package offers so far."""

import norva

print("norva loaded, build profile:", norva.BUILD_PROFILE)
