// Every page: the side menu for narrow screens, opened by the navigation bar's menu button.
$(document).ready(function () {
  $(".sidenav").sidenav();
});
