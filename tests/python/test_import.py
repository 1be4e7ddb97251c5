import norva
import norva._norva as native


def test_module_imports_with_release_profile():
    assert native.BUILD_PROFILE == "release"
    assert norva.BUILD_PROFILE == "release"
