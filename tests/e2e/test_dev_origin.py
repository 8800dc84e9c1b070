"""The development origin: one more origin that the test build pairs when its environment
names it, so that a site under development can follow a replayed match. The shipped helper
has no way to learn it."""
import pytest

from conftest import BANNER, MAIN_ORIGIN, expected_platform, pair, port_open, product_path
from conftest import testbed_path as built_testbed

DEV_ORIGIN = "http://localhost:5173"
VARIABLE = "VELMORRA_TESTBED_DEV_ORIGIN"


def opened(helper):
    urls = helper.opened_urls()
    # Wine hands rundll32's URL to xdg-open with a trailing slash added.
    return [url.rstrip("/") for url in urls] if expected_platform() == "windows" else urls


def test_the_test_build_opens_names_and_pairs_the_development_origin_exactly(start_helper):
    helper = start_helper(env={VARIABLE: DEV_ORIGIN})
    helper.read_banner(BANNER.replace(f"Open {MAIN_ORIGIN} >", f"Open {DEV_ORIGIN} >"))
    assert opened(helper) == [DEV_ORIGIN], "the developer lands on the site the banner names"
    reply, token = pair(origin=DEV_ORIGIN)
    assert reply.status == 200 and token
    assert f'"origin":"{DEV_ORIGIN}"' in reply.text, "the page posts to the development origin"
    assert pair()[0].status == 200, "the website's own origins still pair"
    for near in ("http://localhost:5173/", "http://localhost:5174", "https://localhost:5173", "http://LOCALHOST:5173",
                 "http://127.0.0.1:5173", "http://localhost"):
        reply, _ = pair(origin=near)
        assert (reply.status, reply.text) == (403, "Invalid pairing request\n"), near


def test_the_shipped_helper_refuses_the_development_origin_with_the_variable_set(start_helper):
    helper = start_helper(exe=product_path(), env={VARIABLE: DEV_ORIGIN})
    helper.read_banner()
    assert opened(helper) == [MAIN_ORIGIN]
    reply, _ = pair(origin=DEV_ORIGIN)
    assert (reply.status, reply.text) == (403, "Invalid pairing request\n")
    assert pair()[0].status == 200


def test_the_shipped_helper_holds_no_testbed_setting():
    """It cannot read a variable whose name it does not contain."""
    with open(product_path(), "rb") as f:
        shipped = f.read()
    with open(built_testbed(), "rb") as f:
        testbed = f.read()
    assert VARIABLE.encode() in testbed, "the check below would prove nothing"
    assert b"VELMORRA_TESTBED" not in shipped


@pytest.mark.parametrize("origin", ["http://localhost:5173/app", "http://localhost:5173/", "*", "http://*.localhost:5173",
                                    "HTTP://localhost:5173"],
                         ids=["path", "trailing-slash", "star", "wildcard-host", "capitals"])
def test_the_test_build_refuses_to_start_with_a_malformed_origin(start_helper, origin):
    helper = start_helper(env={VARIABLE: origin})
    out, err = helper.proc.communicate(timeout=20)
    assert helper.proc.returncode == 2
    assert out == b"", "no banner: it never started"
    text = err.decode().replace("\r\n", "\n")
    assert text.startswith(f'{VARIABLE} is not an origin as browsers send it: "{origin}"\n'), text
    assert "http://localhost:5173" in text, "it shows what to write instead"
    assert not port_open()
    assert helper.opened_urls(wait=0.3) == []
