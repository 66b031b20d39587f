"""Stands in for the outside translation component: messages are shown as written."""


def gettext(message):
    return message
