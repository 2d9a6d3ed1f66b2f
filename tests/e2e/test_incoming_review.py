"""The receiving user's decisions in the real window: an incoming-transfer request and a same-name
review, each opened by the backend's event, refused by the real backend for an unknown id, and the
review closed again once it is no longer listed."""
from conftest import wait_until

MARKUP = "<img src=x id=injected>"

REQUEST = {"id": "request-1", "jobId": "incoming-job-1", "peerId": "peer-1", "peerName": f"Laptop {MARKUP}",
           "sourceName": "Holiday photos", "fileCount": 1200, "totalBytes": 3 * 1024 * 1024,
           "destinationName": "Pictures", "destinationId": "default", "destinationPath": None,
           "requestedAt": 0, "status": "Pending"}

CONFLICT = {"id": "review-1", "jobId": "incoming-job-1", "peerName": "Laptop", "name": f"notes/{MARKUP}.txt",
            "size": 2048, "incomingHash": "aa" * 32, "existingHash": "bb" * 32}


def test_an_incoming_request_opens_its_review_and_reports_a_refused_decision(launch):
    device = launch()
    device.name_device("Desk")
    device.deliver("incoming-transfer-requested", REQUEST)
    device.wait_for_modal("Allow this incoming transfer?")
    review = device.js("const c = document.getElementById('modal-content'); return {"
                       " text: c.querySelector('h2 + p').textContent,"
                       " summary: Array.from(c.querySelectorAll('.incoming-request-summary > div')).map((d) => [d.querySelector('small').textContent, d.querySelector('strong').textContent]),"
                       " buttons: Array.from(c.querySelectorAll('.incoming-request-actions button')).map((b) => b.id),"
                       " injected: document.getElementById('injected') !== null };")
    assert review == {
        "text": f"Laptop {MARKUP} wants to send Holiday photos to this device. No file payload moves until you approve it.",
        "summary": [["From", f"Laptop {MARKUP}"], ["Transfer", "1,200 files · 3.0 MB"], ["Destination", "Pictures"]],
        "buttons": ["decline-incoming", "always-allow-incoming", "accept-incoming-once"],
        "injected": False,
    }
    device.find("#accept-incoming-once").click()
    device.wait_for_toast("Could not update permission")
    assert device.modal_title() == "Allow this incoming transfer?"
    assert device.js("return Array.from(document.querySelectorAll('#modal-content button')).every((b) => !b.disabled)")
    # While a dialog is open, another request only gives a notice.
    device.deliver("incoming-transfer-requested", {**REQUEST, "id": "request-2", "peerName": "Tablet"})
    assert device.wait_for_toast("Incoming transfer needs permission")[1] == \
        "Tablet wants to send Holiday photos. Review it in Queue."


# Until a receive can leave a review behind, the page's list of waiting reviews is answered here
# while window.__listed holds one; the other commands reach the real backend.
LIST_REVIEWS = """
const handler = window.webkit.messageHandlers.rorozavari;
const post = handler.postMessage.bind(handler);
window.__listed = arguments[0];
handler.postMessage = (text) => (JSON.parse(text).command === 'get_file_conflicts' && window.__listed
  ? Promise.resolve(JSON.stringify({ value: window.__listed })) : post(text));
"""


def test_a_same_name_review_compares_refuses_and_closes_when_abandoned(launch):
    device = launch()
    device.name_device("Desk")
    device.js(LIST_REVIEWS, [CONFLICT])
    device.deliver("file-conflict", CONFLICT)
    device.wait_for_modal("Review same-name files")
    assert device.js("const b = document.getElementById('review-file-conflicts'); return [b.hidden, b.textContent];") \
        == [False, "Review files (1)"]
    review = device.js("const c = document.querySelector('#modal-content .file-conflict-review'); return ["
                       " c.querySelector('h2 + p').textContent, c.querySelector('.settings-note').textContent.trim(),"
                       " Array.from(c.querySelectorAll('[data-file-choice]')).map((b) => [b.textContent, b.dataset.fileChoice])];")
    assert review == [
        f"notes/{MARKUP}.txt already exists with the same size (2.0 KB). The incoming copy from Laptop is fully "
        "received and verified. Your existing file has not been changed.",
        "Their SHA-256 checksums differ: these files have different contents despite the same name and size.",
        [["Keep existing", "keep-existing"], ["Replace", "replace"], ["Copy — keep both", "keep-both"]],
    ]
    assert device.js("return document.getElementById('injected')") is None
    device.find("#compare-conflict").click()
    device.wait_for_toast("Could not compare files")
    assert device.js("return document.getElementById('compare-conflict').disabled") is False
    device.find('[data-file-choice="replace"]').click()
    device.wait_for_toast("File decision was not applied")
    # Once the review is no longer listed, the next refresh closes it and hides the button.
    device.js("window.__listed = null;")
    wait_until(lambda: device.modal_title() is None, timeout=12, message="the abandoned review to close")
    assert device.js("return document.getElementById('review-file-conflicts').hidden") is True
