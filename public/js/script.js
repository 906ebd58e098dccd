// Home page: sends the message form to /create without leaving the page, then shows the link to
// the new message and copies it to the clipboard on each click.
$(document).ready(function () {
  // The creation request of the last submission; a new submission aborts it if still running.
  var request;

  // The styled lifetime list stands in for the select with a text field of its own, which the
  // select's label does not name: it takes the label's text.
  $("#form-message input.select-dropdown").attr("aria-label", $("label[for=expiration]").text());

  // Enter in the lifetime field never sends the form. The list opens on Enter but takes the focus
  // only once its opening animation ends: an Enter meant for the list that comes sooner reaches
  // the field, and the browser would take it for a submission from there.
  $("#form-message").on("keydown", "input.select-dropdown", function (event) {
    if (event.which === 13) {
      event.preventDefault();
    }
  });

  // A passphrase that the browser kept never survives a showing of the page.
  $(window).on("pageshow", function () {
    $("#passphrase").val("");
  });

  $("#form-message").submit(function (event) {
    event.preventDefault();

    // Once sent, jQuery names an abort "abort"; the status word of an abandoned request is
    // "canceled", as it is for a request stopped before sending.
    if (request) {
      request.abort("canceled");
    }

    var $form = $(this);
    // The passphrase field, when the page has one, goes with the text and the lifetime.
    var $inputs = $form.find("textarea, select, input[name=passphrase]");
    // Serialise before disabling: disabled fields are left out of the body.
    var serializedData = $form.serialize();
    $inputs.prop("disabled", true);

    request = $.ajax({
      url: "/create",
      type: "post",
      data: serializedData,
    });

    request.done(function (response) {
      var origin = window.location.origin;
      $("#form-message").html("");
      // The text area's auto-resize keeps a hidden copy of the typed text; keep it out of sight.
      $(".hiddendiv").hide();
      $("#url").val(origin + "/r/" + response.uid);
      $("#url-container").removeClass("hide");
      $("#url-container input").click(function () {
        $(this).focus();
        $(this).select();
        document.execCommand("copy");
        M.toast({ html: "URL copiée !", classes: "blue-grey darken-4 pulse" });
      });
    });

    request.fail(function (jqXHR, textStatus, errorThrown) {
      console.error("The following error occurred: " + textStatus, errorThrown);
    });

    request.always(function () {
      $inputs.prop("disabled", false);
    });
  });
});
